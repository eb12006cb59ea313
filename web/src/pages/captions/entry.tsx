// The captions window's page.
import { mountPage } from "../../lib/mount";
import { CaptionsPage } from "./CaptionsPage";

mountPage("captions", () => <CaptionsPage />);
