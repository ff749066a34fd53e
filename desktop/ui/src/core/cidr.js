// The settings form shows the routing list one entry a line, and a single
// address without the "/32" that the back end stores for it.
export function formatCidrList(cidrs) {
  return cidrs.map((cidr) => (cidr.endsWith("/32") ? cidr.slice(0, -3) : cidr)).join("\n");
}
