import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// One script and one style sheet, served by the shell under a strict policy
// (no inline script, nothing from the network).
export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: "/",
  // The region list is the daemon's own data file, outside this folder.
  server: { fs: { allow: [".", "../../daemon/data"] } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    // The one script is read from the executable, not over a network, so its
    // size costs nothing worth a warning (the charts make it pass 500 kB).
    chunkSizeWarningLimit: 1024,
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
    testTimeout: 30_000,
    setupFiles: ["tests/setup.ts"],
    restoreMocks: true,
  },
});
