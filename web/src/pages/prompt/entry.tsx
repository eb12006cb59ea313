// The prompt window's page.
import { mountPage } from "../../lib/mount";

mountPage("prompt", () => <div class="prompt-wrap" data-testid="prompt-root" />);
