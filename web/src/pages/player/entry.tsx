// The player window's page.
import { mountPage } from "../../lib/mount";
import { PlayerPage, type Preview } from "./PlayerPage";

const preview = new URLSearchParams(location.search).get("preview");
const still: Preview | null = preview === "waiting" || preview === "live" || preview === "notice" ? preview : null;
mountPage("player", () => <PlayerPage preview={still} />);
