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
  },
});
