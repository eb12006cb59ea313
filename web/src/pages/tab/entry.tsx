// The tab window's page.
import { mountPage } from "../../lib/mount";

mountPage("tab", () => <div class="tab-wrap" data-testid="tab-root" />);
