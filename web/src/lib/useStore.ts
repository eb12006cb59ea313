// Solid adapter of the store: a signal that follows the selected value.
import { createSignal, onCleanup } from "solid-js";
import { store, type UiState, type UiStore } from "./store";

export function useStore<T>(selector: (s: UiState) => T, from: UiStore = store()): () => T {
  const [value, setValue] = createSignal<T>(selector(from.getState()), { equals: Object.is });
  const unsubscribe = from.subscribe((s) => setValue(() => selector(s)));
  onCleanup(unsubscribe);
  return value;
}
