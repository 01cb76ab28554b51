import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";
import { worldOutlines } from "./tools/worldOutlines.ts";

// The build goes into the build tree when CMake runs it (QV_UI_DIST), else into dist/.
export default defineConfig({
  plugins: [react(), tailwindcss(), worldOutlines()],
  build: {
    outDir: process.env.QV_UI_DIST ?? "dist",
    emptyOutDir: true,
    // Only the small flag pictures are inlined (as images, which the policy allows from data:);
    // every other asset, and the larger flags, stay files of the table.
    assetsInlineLimit: (file: string) => (/[\\/]flag-icons[\\/]/.test(file) ? undefined : false),
    modulePreload: { polyfill: false },
    // The interface module carries the map's two outlines (about 1.7 MB of path text).
    chunkSizeWarningLimit: 2400,
    // The shared module: libraries, the bridge, translations, icons and the location list.
    rolldownOptions: {
      output: {
        codeSplitting: { groups: [{ name: "parts", test: /node_modules|[\\/]src[\\/]shared[\\/]/ }] },
      },
    },
  },
});
