// The intro window's page: the film, then the onboarding overlay.
import { mountPage } from "../../lib/mount";
import { IntroPage } from "./IntroPage";

mountPage("intro", () => <IntroPage />);
