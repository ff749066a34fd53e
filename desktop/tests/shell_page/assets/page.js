// Records what the page saw, for the window test to read through WebDriver.
window.moduleScriptRan = true;
window.markAtLoad = typeof window.__ZANDRO_DESKTOP__ === "object";
document.getElementById("app").textContent = window.markAtLoad ? "desktop" : "preview";
