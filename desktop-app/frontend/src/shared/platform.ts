// The platform the page runs on, decided once when the script loads.

export type Platform = "windows" | "android" | "ios" | "macos";

const platforms: readonly Platform[] = ["windows", "android", "ios", "macos"];

export interface PlatformFlags {
  platform: Platform;
  windows: boolean;
  android: boolean;
  ios: boolean;
  macos: boolean;
  mobile: boolean;
  apple: boolean;
}

// A platform set by the shell wins; otherwise the user agent decides.
export function detectPlatform(shellPlatform: unknown, userAgent: string, maxTouchPoints: number): Platform {
  if (typeof shellPlatform === "string" && (platforms as readonly string[]).includes(shellPlatform)) {
    return shellPlatform as Platform;
  }
  if (userAgent.includes("Android")) return "android";
  if (/iPhone|iPad|iPod/.test(userAgent)) return "ios";
  if (userAgent.includes("Macintosh")) return maxTouchPoints > 1 ? "ios" : "macos";
  return "windows";
}

export function platformFlags(platform: Platform): PlatformFlags {
  const android = platform === "android";
  const ios = platform === "ios";
  const macos = platform === "macos";
  return { platform, windows: platform === "windows", android, ios, macos, mobile: android || ios, apple: ios || macos };
}

declare global {
  interface Window {
    __QV_PLATFORM__?: unknown;
  }
}

function currentPlatform(): Platform {
  if (typeof window === "undefined") return "windows";
  return detectPlatform(window.__QV_PLATFORM__, navigator.userAgent, navigator.maxTouchPoints ?? 0);
}

export const platform: PlatformFlags = platformFlags(currentPlatform());
