// The badge window's page.
import { mountPage } from "../../lib/mount";
import { BadgePage } from "./BadgePage";

mountPage("badge", () => <BadgePage />);
