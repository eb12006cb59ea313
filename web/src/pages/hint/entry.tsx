// The hint window's page.
import { mountPage } from "../../lib/mount";

mountPage("hint", () => <div class="hint-wrap" data-testid="hint-root" />);
