import "./styles/index.css";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { DesktopRoot } from "./shell/DesktopRoot";
import { invoke } from "./shared/bridge/transport";
import { i18n } from "./shared/i18n/store";
import { installDragRegions } from "./shared/drag";
import { platform } from "./shared/platform";
import { applyTheme } from "./shared/theme";
import { carryOver1x } from "./startup/carryOver";
import { Splash, splashQuery } from "./startup/Splash";

// A web view whose window is still hidden draws no frames, so there the next task stands for
// the next frame.
function nextFrame(): Promise<void> {
  if (document.visibilityState === "hidden") {
    return new Promise((resolve) => setTimeout(resolve, 0));
  }
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

async function start(): Promise<void> {
  document.documentElement.classList.add(`platform-${platform.platform}`);
  const query = new URLSearchParams(window.location.search);
  const splash = query.has("splash");
  if (!splash && platform.apple) await carryOver1x(i18n);
  applyTheme();
  installDragRegions();
  const root = createRoot(document.getElementById("root")!);
  if (splash) {
    const { lang, ...shown } = splashQuery(query);
    if (lang) await i18n.changeLanguage(lang);
    root.render(
      <I18nextProvider i18n={i18n}>
        <Splash {...shown} />
      </I18nextProvider>,
    );
    return;
  }
  root.render(
    <I18nextProvider i18n={i18n}>
      <DesktopRoot />
    </I18nextProvider>,
  );
  // The app shows the hidden window at the first paint instead of after its 3 s time-out.
  await nextFrame();
  await nextFrame();
  invoke("window_ready").catch(() => {});
}

void start();
