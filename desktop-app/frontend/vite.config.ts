import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// The build goes into the build tree when CMake runs it (QV_UI_DIST), else into dist/.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  build: {
    outDir: process.env.QV_UI_DIST ?? "dist",
    emptyOutDir: true,
    // No inline data: every asset is a file of the table, so the policy needs no hash for it.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    // The shared module: libraries, the bridge, translations, icons and the location list.
    rolldownOptions: {
      output: {
        codeSplitting: { groups: [{ name: "parts", test: /node_modules|[\\/]src[\\/]shared[\\/]/ }] },
      },
    },
  },
});
