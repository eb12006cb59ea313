// The main window: home card, settings sheet, file drop, notices.
import { mountPage } from "../../lib/mount";
import { store } from "../../lib/store";
import { MainPage } from "./MainPage";

store();
mountPage("main", () => <MainPage />);
