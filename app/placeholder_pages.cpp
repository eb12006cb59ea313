/*
 * Builds an in-memory asset source with one visible page, index.html, and eight blank ones, and
 * returns it as shared read-only data.
 */
#include "app/placeholder_pages.h"

namespace omvi::app {

std::shared_ptr<const desktop::AssetSource> placeholder_pages() {
  auto pages = std::make_shared<desktop::MemoryAssetSource>();
  pages->add("index.html", R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Omvi</title>
<style>
  html, body { margin: 0; height: 100%; background: #f4f4f6; font: 15px system-ui, sans-serif; color: #222; }
  main { display: flex; flex-direction: column; justify-content: center; align-items: center; height: 100%; gap: 8px; }
  h1 { margin: 0; font-size: 28px; }
  p { margin: 0; color: #666; }
</style></head>
<body><main><h1>Omvi</h1><p>Live translation for calls, videos and voice notes.</p>
<p id="note">The full interface is not part of this build yet.</p></main>
<script>
  window.__OMVI__ && window.__OMVI__.listen('app://toggle', () => {
    document.getElementById('note').textContent = 'Shortcut pressed: translation will start here.';
  });
</script></body></html>
)");
  // These names share one body with no content or script, so a window loading one paints nothing
  // of its own.
  for (const char* page : {"captions.html", "intro.html", "prompt.html", "badge.html", "tab.html", "hint.html",
                           "panel.html", "player.html"}) {
    pages->add(page, R"(<!doctype html><html><head><meta charset="utf-8">
<style>html, body { margin: 0; background: transparent; }</style></head><body></body></html>
)");
  }
  return pages;
}

}  // namespace omvi::app
