// Carries each command that a page of this extension sends ({native: message}) to the browser
// protection's native host, and answers with the host's reply ({answer}) or the failure
// ({error}).
const HOST = "com.bransk.quorvel.direct.extension_host";

chrome.runtime.onMessage.addListener((request, sender, sendResponse) => {
  if (sender.id !== chrome.runtime.id || !request || !("native" in request)) return false;
  chrome.runtime.sendNativeMessage(HOST, request.native).then(
    (answer) => sendResponse({ answer }),
    (error) => sendResponse({ error: String(error?.message ?? error) }),
  );
  return true;
});
