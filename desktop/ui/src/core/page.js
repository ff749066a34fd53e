// What a screen may ask of the page around it: to show another screen, to draw the whole page
// again, or to bring the shown page up to date. The application frame, which sits above the
// screens and draws them, answers; it plugs itself in when it loads, so no screen imports it.
let frame = null;

export function providePage(implementation) {
  frame = implementation;
}

export function navigate(screen) {
  frame.navigate(screen);
}

export function renderPage(focusHeading) {
  frame.renderPage(focusHeading);
}

export function updateView() {
  frame.updateView();
}
