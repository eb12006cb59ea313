// The hint window's page.
import { mountPage } from "../../lib/mount";
import { HintPage } from "./HintPage";

mountPage("hint", () => <HintPage />);
