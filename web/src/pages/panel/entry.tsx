// The panel window's page.
import { mountPage } from "../../lib/mount";

mountPage("panel", () => <div class="panel-wrap" data-testid="panel-root" />);
