// The tab window's page.
import { mountPage } from "../../lib/mount";
import { TabPage } from "./TabPage";

mountPage("tab", () => <TabPage />);
