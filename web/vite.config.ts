import { defineConfig } from "vitest/config";

// The build output is embedded into the executable by the asset-table generator; the core serves
// it from memory under its own origin, so paths stay absolute and no file is inlined as a data URL
// (the policy allows scripts from the bundle only).
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist/app",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  test: {
    include: ["**/*.test.ts"],
    exclude: ["node_modules/**", "dist/**"],
    environment: "node",
  },
});
