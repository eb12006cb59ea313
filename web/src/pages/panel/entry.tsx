// The panel window's page.
import { mountPage } from "../../lib/mount";
import { PanelPage } from "./PanelPage";

mountPage("panel", () => <PanelPage />);
