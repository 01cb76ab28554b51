// The driver's way in: one command to the native host through the background worker.
window.quorvelNative = (message) => chrome.runtime.sendMessage({ native: message });
