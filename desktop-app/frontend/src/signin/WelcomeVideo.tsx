import { useEffect, useRef } from "react";

export const welcomeVideoPath = "/assets/welcome-globe.mp4";

// Read once when the front-end loads.
const reducedMotion = typeof window !== "undefined" && window.matchMedia?.("(prefers-reduced-motion: reduce)").matches;

// The globe, fetched from the page's own origin into a blob: URL (the web view cannot stream media
// from its custom scheme) and played from there; the URL is revoked when the view goes away.
// Under reduced motion it is loaded but not started.
export function WelcomeVideo() {
  const video = useRef<HTMLVideoElement>(null);

  useEffect(() => {
    let url: string | null = null;
    let live = true;
    fetch(welcomeVideoPath)
      .then((response) => {
        if (!response.ok) throw new Error(`status ${response.status}`);
        return response.blob();
      })
      .then((blob) => {
        const element = video.current;
        if (!live || !element) return;
        url = URL.createObjectURL(blob.type === "video/mp4" ? blob : new Blob([blob], { type: "video/mp4" }));
        element.src = url;
        if (!reducedMotion) element.play().catch(() => {});
      })
      .catch((failure: unknown) => console.warn("welcome video:", failure));
    return () => {
      live = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, []);

  return (
    <video
      ref={video}
      data-welcome-video
      muted
      loop
      playsInline
      autoPlay={!reducedMotion}
      preload="auto"
      className="absolute inset-0 size-full object-cover"
    />
  );
}
