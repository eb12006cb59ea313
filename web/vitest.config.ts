import { resolve } from "node:path";
import { defineConfig } from "vitest/config";
import solid from "vite-plugin-solid";

export default defineConfig({
  plugins: [solid()],
  resolve: {
    conditions: ["development", "browser"],
    // Icons come one module each from src/lib/icons.ts; the package's index
    // would load all of them for every test file.
    alias: [{ find: /^lucide-solid$/, replacement: resolve(import.meta.dirname, "src/test/icon-index.ts") }],
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // Vitest's 5 s per test is a wall-clock limit: at load 42 a first render
    // that takes 0.2 s on an idle machine took 5.1 s and failed. The ctest
    // entry bounds the whole run.
    testTimeout: 60_000,
  },
});
