import type { JSX } from "solid-js";

export function MainPage(): JSX.Element {
  return (
    <main class="shell glass-window" data-testid="main-root">
      <h1 class="ellipsis">Omvi</h1>
    </main>
  );
}
