// The badge window's page.
import { mountPage } from "../../lib/mount";

mountPage("badge", () => <div class="badge-wrap" data-testid="badge-root" />);
