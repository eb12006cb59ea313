// The product mark: a speech bubble with two waves, drawn inline so every
// page has it without a request.
import type { JSX } from "solid-js";

export function Logo(props: { size: number; class?: string }): JSX.Element {
  return (
    <svg class={props.class ?? "logo"} width={props.size} height={props.size} viewBox="0 0 32 32" aria-hidden="true">
      <rect width="32" height="32" rx="8" fill="var(--solid)" />
      <path
        d="M9 11.5a3.5 3.5 0 0 1 3.5-3.5h7a3.5 3.5 0 0 1 3.5 3.5v5a3.5 3.5 0 0 1-3.5 3.5H15l-4 3.5V20a3.5 3.5 0 0 1-2-3.2z"
        fill="none"
        stroke="var(--on-solid)"
        stroke-width="1.8"
        stroke-linejoin="round"
      />
      <path d="M13 13.2h6M13 16.2h4" stroke="var(--on-solid)" stroke-width="1.8" stroke-linecap="round" />
    </svg>
  );
}
