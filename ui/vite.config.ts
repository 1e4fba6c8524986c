import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The development server's policy, sent as a header like the shell sends the release one: the
// release directives plus the server's web socket (hot reload) and inline styles (style injection).
const developmentPolicy =
  "default-src 'self'; connect-src 'self' ws://localhost:1420; img-src 'self' asset:; " +
  "style-src 'self' 'unsafe-inline'";

// The development page may not run inline script either, so the hot-reload preamble that the React
// plugin writes into the page is served as a module of its own instead.
function externalRefreshPreamble(): Plugin {
  const url = "/@tamrel/refresh-preamble.js";
  let preamble = "";
  return {
    name: "tamrel:external-refresh-preamble",
    apply: "serve",
    transformIndexHtml: {
      order: "post",
      handler: (html) =>
        html.replace(/<script type="module">([^<]*injectIntoGlobalHook[^<]*)<\/script>/, (_, code: string) => {
          preamble = code;
          return `<script type="module" src="${url}"></script>`;
        }),
    },
    configureServer(server) {
      server.middlewares.use(url, (_request, response) => {
        response.setHeader("Content-Type", "text/javascript");
        response.setHeader("Content-Security-Policy", developmentPolicy);
        response.end(preamble);
      });
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), externalRefreshPreamble()],
  resolve: {
    // The dialogs' scroll lock would add a style element, which the page's policy refuses.
    alias: [{ find: /^react-remove-scroll-bar$/, replacement: fileURLToPath(new URL("./src/shared/scrollLock.ts", import.meta.url)) }],
  },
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
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    setupFiles: ["src/test/setup.ts"],
    // A test's own waits are bounded by their conditions; the whole-test limit is only there to
    // end a hang, and a loaded machine can take several seconds to render the larger panels.
    testTimeout: 30000,
  },
});
