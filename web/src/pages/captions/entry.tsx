// The captions window's page.
import { mountPage } from "../../lib/mount";

mountPage("captions", () => <div class="captions-wrap" data-testid="captions-root" />);
