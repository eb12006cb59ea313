// The prompt window's page.
import { mountPage } from "../../lib/mount";
import { PromptPage } from "./PromptPage";

mountPage("prompt", () => <PromptPage />);
