// Builds the nine page shells and their modules for the program's asset
// table. The build folder is given by the caller (web/CMakeLists.txt passes one
// in the build tree); every file but the shells lands under assets/ with a
// content hash in its name.
import { resolve } from "node:path";
import { defineConfig, type Plugin } from "vite";
import solid from "vite-plugin-solid";

export const pages = ["index", "captions", "panel", "intro", "prompt", "badge", "tab", "hint", "player"] as const;

// The pages show outside text (transcripts, program names, e-mail, errors):
// besides rendering it as text, they forbid everything that does not come from
// the program itself. Fonts, images and media may also be data: or blob: URLs;
// inline style attributes are allowed (the pages set style variables). Media
// may also come from the program's loopback file server (the player's video:
// WebKitGTK plays only http(s), blob and file addresses); its port changes
// with every start, and it serves only files the program allowed.
export const contentSecurityPolicy = [
  "default-src 'self' omvi:",
  "script-src 'self' omvi:",
  "style-src 'self' omvi: 'unsafe-inline'",
  "font-src 'self' omvi: data:",
  "img-src 'self' omvi: data: blob:",
  "media-src 'self' omvi: data: blob: http://127.0.0.1:*",
  "connect-src 'self' omvi:",
  "object-src 'none'",
  "base-uri 'none'",
].join("; ");

function securityPolicy(): Plugin {
  return {
    name: "omvi-csp",
    apply: "build",
    transformIndexHtml: () => [
      {
        tag: "meta",
        attrs: { "http-equiv": "Content-Security-Policy", content: contentSecurityPolicy },
        injectTo: "head-prepend",
      },
    ],
  };
}

export default defineConfig({
  plugins: [solid(), securityPolicy()],
  base: "/",
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    target: "safari18",
    cssCodeSplit: false,
    assetsInlineLimit: 2048,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      input: Object.fromEntries(pages.map((p) => [p, resolve(import.meta.dirname, `${p}.html`)])),
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: (info) =>
          info.names.some((n) => n.endsWith(".css")) ? "assets/glass-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
});
