// What the per-user installer's tests share: small stand-in application folders packed by the
// script a release uses, and a fresh home folder to run an installer in. The stand-ins hold
// the build's real qyn-install-helper, which the installer swaps the installed folder with.
import { execFile } from "node:child_process";
import { copyFile, mkdir, mkdtemp, writeFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";

export const run = promisify(execFile);
export const sourceDir = process.env.QYN_SOURCE_DIR;
const outDir = process.env.QYN_OUT_DIR;

/**
 * An application folder at FOLDER: each entry of files is a relative path with either the
 * path of a file to copy or { text } for a script to write; both stay executable.
 */
export async function standInApp(folder, files) {
  await mkdir(folder, { recursive: true });
  await copyFile(path.join(outDir, "qyn-install-helper"), path.join(folder, "qyn-install-helper"));
  for (const [name, content] of Object.entries(files)) {
    const file = path.join(folder, name);
    await mkdir(path.dirname(file), { recursive: true });
    if (typeof content === "string") await copyFile(content, file);
    else await writeFile(file, content.text, { mode: 0o755 });
  }
  return folder;
}

/** The per-user installer of the folder, as a release makes it (gzip, for speed). */
export async function pack(app, version, output) {
  await run(path.join(sourceDir, "packaging", "installer", "make-installer.sh"),
    [app, version, output, "gzip"]);
  return output;
}

/** A fresh home below root; run() runs an installer there and resolves with its outcome. */
export async function home(root, extraEnv = {}) {
  const folder = await mkdtemp(path.join(root, "home-"));
  const env = { PATH: process.env.PATH, HOME: folder, ...extraEnv };
  const data = path.join(folder, ".local", "share");
  return {
    folder,
    env,
    data,
    defaultPrefix: path.join(folder, ".local", "opt", "qyn"),
    entry: (role) => path.join(data, "applications", `app.qyn.${role}.desktop`),
    async run(program, args = []) {
      try {
        const { stdout, stderr } = await run("sh", [program, ...args], { env, cwd: folder });
        return { status: 0, stdout, stderr };
      } catch (error) {
        return { status: error.code, stdout: error.stdout, stderr: error.stderr };
      }
    },
  };
}
