import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The development server's policy, sent as a header like the shell sends the release one: the
// release directives plus the server's web socket (hot reload) and inline styles (style injection).
const developmentPolicy =
  "default-src 'self'; connect-src 'self' ws://localhost:1420; img-src 'self' asset:; " +
  "style-src 'self' 'unsafe-inline'";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  clearScreen: false,
  server: {
    port: 1420,
    strictPort: true,
    headers: { "Content-Security-Policy": developmentPolicy },
  },
  build: {
    // The native build embeds this folder (it passes its own --outDir).
    outDir: "../dist",
    emptyOutDir: true,
    // The marks are CSS masks, which the policy's img-src governs: never inline them as data URLs.
    assetsInlineLimit: 0,
    target: "safari16",
    sourcemap: false,
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
