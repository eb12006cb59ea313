// The intro film, then the onboarding overlay.
import { mountPage } from "../../lib/mount";
import { store } from "../../lib/store";

store();
mountPage("intro", () => <div class="film" data-testid="intro-root" />);
