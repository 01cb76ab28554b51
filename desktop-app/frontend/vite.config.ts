import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// The build goes into the build tree when CMake runs it (QV_UI_DIST), else into dist/.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  build: {
    outDir: process.env.QV_UI_DIST ?? "dist",
    emptyOutDir: true,
    // Only the small flag pictures are inlined (as images, which the policy allows from data:);
    // every other asset, and the larger flags, stay files of the table.
    assetsInlineLimit: (file: string) => (/[\\/]flag-icons[\\/]/.test(file) ? undefined : false),
    modulePreload: { polyfill: false },
    // The shared module carries the world outlines (about 0.8 MB of the 1:50m atlas).
    chunkSizeWarningLimit: 1600,
    // The shared module: libraries, the bridge, translations, icons and the location list.
    rolldownOptions: {
      output: {
        codeSplitting: { groups: [{ name: "parts", test: /node_modules|[\\/]src[\\/]shared[\\/]/ }] },
      },
    },
  },
});
