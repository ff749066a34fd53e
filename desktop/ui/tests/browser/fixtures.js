// Values as the desktop program's commands answer them.

/** A status side with every key the service sends. */
export function side(phase, fields = {}) {
  return { phase, message: "", mode: null, localIp: null, peer: null, peers: 0, bytesSent: 0, bytesReceived: 0,
    connectionAttempt: 0, connectionAttemptLimit: 0, routing: null, ...fields };
}

export function settings(fields = {}) {
  return { language: "ko", country: "NN", mtu: 1350, apiUrl: "https://broker.zandro.net",
    routing: { mode: "all", cidrs: [] }, ...fields };
}

const sharing = side("listening", { peers: 2, bytesSent: 5 << 20, bytesReceived: 1536 });
const routed = { routing: { mode: "all", cidrs: [] } };

/** A service status per VPN phase worth showing. */
export const statuses = {
  stopped: { vpn: side("stopped", { mode: "client" }), sharing },
  connecting: {
    vpn: side("connecting", { mode: "client", connectionAttempt: 2, connectionAttemptLimit: 10, ...routed }),
    sharing,
  },
  connected: { vpn: side("connected", { mode: "client", localIp: "10.155.0.7", peer: "203.0.113.9:51820", peers: 1,
    bytesSent: 1280, bytesReceived: 3 << 20, connectionAttempt: 1, connectionAttemptLimit: 10, ...routed }), sharing },
  error: { vpn: side("error", { mode: "client", message: "Peer connection failed; no peer answered" }), sharing },
  unavailable: { vpn: side("unavailable"), sharing: side("unavailable") },
};

export const applications = [
  { id: "org.example.browser.desktop", name: "Web Browser", executable: "/usr/bin/example-browser" },
  { id: "org.example.mail.desktop", name: "Mail", executable: "/usr/bin/example-mail" },
];

export const auditPage = {
  records: [
    { client_ip: "203.0.113.2", event: "session_start", sequence: 1, session_id: "s-01",
      timestamp: "2026-01-02T03:04:05.123Z" },
    { client_ip: "203.0.113.2", destination: "198.51.100.20:443", event: "flow_end", protocol: "TCP", sequence: 2,
      session_id: "s-01", timestamp: "2026-01-02T03:04:09.500Z" },
  ],
  nextCursor: { date: "2026-01-02", head: "0123456789abcdef", offset: 77 },
  skipped: 1,
};

/**
 * Answers for a page inside the desktop window: bootstrap with these
 * settings and status, a country list, and `more` for the other commands.
 */
export function desktop({ saved = settings(), status = statuses.stopped, version = "2.3.4", more = {} } = {}) {
  return {
    bootstrap: { ok: { settings: saved, status, version, applicationRouting: true, platform: "linux" } },
    countries: { ok: ["DE", "JP", "KR", "US"] },
    list_applications: { ok: applications },
    ...more,
  };
}
