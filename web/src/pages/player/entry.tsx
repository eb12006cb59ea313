// The player window's page.
import { mountPage } from "../../lib/mount";

mountPage("player", () => <div class="player-wrap" data-testid="player-root" />);
