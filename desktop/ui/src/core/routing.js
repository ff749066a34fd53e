// How a routing choice is written on the page, the same on every screen that shows it.

const routingModeKeys = { all: "routingAll", include: "routingInclude", exclude: "routingExclude", apps: "routingApps" };

// The catalogue key of a routing mode's name; a mode the page does not know reads as all traffic.
export function routingModeKey(mode) {
  return Object.hasOwn(routingModeKeys, mode) ? routingModeKeys[mode] : routingModeKeys.all;
}

// The settings form shows the routing list one entry a line, and a single
// address without the "/32" that the back end stores for it.
export function formatCidrList(cidrs) {
  return cidrs.map((cidr) => (cidr.endsWith("/32") ? cidr.slice(0, -3) : cidr)).join("\n");
}
