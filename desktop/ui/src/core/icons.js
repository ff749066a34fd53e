// The page's line icons, drawn on a 24 by 24 grid in the current text colour.
const drawings = {
  connection: '<circle cx="12" cy="12" r="9"/><path d="M8 12h8M12 8v8"/>',
  report:
    '<path d="M21 11.5a8.4 8.4 0 0 1-.9 3.8A8.5 8.5 0 0 1 12.5 20a8.4 8.4 0 0 1-3.8-.9L3 21l1.9-5.7a8.4 8.4 0 0 1-.9-3.8A8.5 8.5 0 0 1 8.7 3.9a8.4 8.4 0 0 1 3.8-.9h.5a8.5 8.5 0 0 1 8 8v.5Z"/><path d="M12 7v5m0 3v.1"/>',
  settings:
    '<path d="m9 3-.6 2.3-2 .9-2.2-.6-2 3.4 1.6 1.7v2.6L2.2 15l2 3.4 2.2-.6 2 .9L9 21h4l.6-2.3 2-.9 2.2.6 2-3.4-1.6-1.7v-2.6L19.8 9l-2-3.4-2.2.6-2-.9L13 3Z"/><circle cx="11" cy="12" r="3"/>',
  globe: '<circle cx="12" cy="12" r="9"/><ellipse cx="12" cy="12" rx="4" ry="9"/><path d="M3 12h18"/>',
  power: '<path d="M12 3v9m-5.7-7a9 9 0 1 0 11.4 0"/>',
  refresh: '<path d="M20 7v5h-5M4 17v-5h5"/><path d="M6.1 6.1A8 8 0 0 1 20 12M4 12a8 8 0 0 0 13.9 5.9"/>',
  down: '<path d="M12 4v16m-6-6 6 6 6-6"/>',
  up: '<path d="M12 20V4m-6 6 6-6 6 6"/>',
  share: '<rect x="3" y="3" width="18" height="12" rx="2"/><path d="M8 21h8m-4-6v6m-4-12 4-3 4 3m-4-3v6"/>',
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v6m0-10v.1"/>',
  chevron: '<path d="m9 5 7 7-7 7"/>',
  close: '<path d="m6 6 12 12M6 18 18 6"/>',
  alert:
    '<path d="M12 8v5m0 4v.1M10.3 3.8 1.7 19a1.3 1.3 0 0 0 1.2 2h18.2a1.3 1.3 0 0 0 1.2-2L13.7 3.8a2 2 0 0 0-3.4 0Z"/>',
};

export function icon(name) {
  return (
    '<svg class="icon" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.7" ' +
    `stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${drawings[name]}</svg>`
  );
}
