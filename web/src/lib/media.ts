// The pages' sounds and images (made by tools/web_media/make_media.sh). Each
// import is the file's own hashed path under /assets/, never inlined: pages
// and the program refer to the files themselves.
import logo from "../media/omvi-logo.svg?no-inline";
import icon from "../media/128x128@2x.png?no-inline";
import startup from "../media/startup.mp3?no-inline";
import ding from "../media/ding.mp3?no-inline";
import confirm from "../media/confirm.mp3?no-inline";
import message from "../media/message.mp3?no-inline";
import click from "../media/click.mp3?no-inline";
import typing from "../media/typing.mp3?no-inline";
import achievement from "../media/achievement.mp3?no-inline";

/** The product logo (SVG). */
export const logoUrl: string = logo;
/** The program icon, 256 × 256 (PNG). */
export const iconUrl: string = icon;

/** The seven sounds of the intro film, 48 kHz stereo MP3. */
export const sounds = { startup, ding, confirm, message, click, typing, achievement } as const;
export type SoundName = keyof typeof sounds;
