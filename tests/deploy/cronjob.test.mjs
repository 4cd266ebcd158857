// The Kubernetes CronJob in deploy/kubernetes: valid against the Kubernetes API schemas, and
// holding the settings that a backup run depends on. The schemas do not reject unknown fields,
// so a misspelt hardening key would pass them silently; the policy below catches that too.
//
//   tests/deploy/node-test.sh [work dir]      installs the pinned packages, then runs this file
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = process.env.VELKARO_NODE_MODULES ?? path.join(here, "node_modules");
const require = createRequire(path.join(modules, "resolve-from-here.js"));
const { CronJob } = require("kubernetes-models/batch/v1/CronJob");
const YAML = require("yaml");

const manifestPath = path.join(here, "..", "..", "deploy", "kubernetes", "cronjob.yaml");

function loadCronJob() {
  const docs = YAML.parseAllDocuments(fs.readFileSync(manifestPath, "utf8"));
  for (const doc of docs) assert.deepEqual(doc.errors, [], `YAML errors in ${manifestPath}`);
  assert.equal(docs.length, 1, "one document: the CronJob");
  return docs[0].toJS();
}

const pod = (job) => job.spec.jobTemplate.spec.template.spec;
const container = (job) => pod(job).containers[0];
const envVar = (job, name) => (container(job).env ?? []).find((e) => e.name === name);

// What a run needs from its pod, as [rule, check]. Each check throws with the rule when broken.
const policy = [
  ["runs never overlap", (j) => j.spec.concurrencyPolicy === "Forbid"],
  ["one container", (j) => pod(j).containers.length === 1],
  ["pod runs as non-root", (j) => pod(j).securityContext?.runAsNonRoot === true],
  ["container runs as non-root", (j) => container(j).securityContext?.runAsNonRoot === true],
  ["read-only root file system", (j) => container(j).securityContext?.readOnlyRootFilesystem === true],
  ["no privilege escalation", (j) => container(j).securityContext?.allowPrivilegeEscalation === false],
  ["all capabilities dropped", (j) => container(j).securityContext?.capabilities?.drop?.includes("ALL")],
  ["no capability added", (j) => (container(j).securityContext?.capabilities?.add ?? []).length === 0],
  ["memory request and limit", (j) => container(j).resources?.requests?.memory && container(j).resources?.limits?.memory],
  ["cpu request", (j) => container(j).resources?.requests?.cpu],
  ["production, so the NFS gate is on", (j) => envVar(j, "VELKARO_ENV")?.value === "prod"],
  ["local backups not allowed", (j) => envVar(j, "VELKARO_BACKUP_ALLOW_LOCAL") === undefined],
  [
    "DATABASE_URL only from a Secret",
    (j) => envVar(j, "DATABASE_URL")?.value === undefined && envVar(j, "DATABASE_URL")?.valueFrom?.secretKeyRef?.key,
  ],
  [
    "retention, if set, is 1..365 days",
    (j) => {
      const v = envVar(j, "VELKARO_BACKUP_RETENTION_DAYS")?.value;
      return v === undefined || (/^[+-]?[0-9]+$/.test(v) && Number(v) >= 1 && Number(v) <= 365);
    },
  ],
  [
    "an NFS volume is mounted at the backup mount itself",
    (j) => {
      const mountPath = envVar(j, "VELKARO_BACKUP_MOUNT")?.value ?? "/mnt/dados";
      const mount = (container(j).volumeMounts ?? []).find((m) => m.mountPath === mountPath);
      const volume = mount && (pod(j).volumes ?? []).find((v) => v.name === mount.name);
      return mountPath === "/mnt/dados" && volume?.nfs?.server && volume?.nfs?.path && !mount.subPath;
    },
  ],
  [
    "the backup directory lies below the mount",
    (j) => {
      const mountPath = envVar(j, "VELKARO_BACKUP_MOUNT")?.value ?? "/mnt/dados";
      const dir = envVar(j, "VELKARO_BACKUP_DIR")?.value;
      return dir === undefined || (dir.startsWith(mountPath + "/") && !dir.split("/").includes(".."));
    },
  ],
];

function check(job) {
  new CronJob(job).validate();
  for (const [rule, holds] of policy) assert.ok(holds(job), `policy: ${rule}`);
}

test("the CronJob is valid and meets the policy", () => {
  check(loadCronJob());
});

// Broken copies, each of which must be refused; the message shows which check caught it.
const broken = [
  ["no schedule", (j) => delete j.spec.schedule, /required property schedule/],
  ["no job template", (j) => delete j.spec.jobTemplate, /required property jobTemplate/],
  ["container without a name", (j) => delete container(j).name, /required property name/],
  ["Secret reference without a key", (j) => delete envVar(j, "DATABASE_URL").valueFrom.secretKeyRef.key, /required property key/],
  ["NFS volume without a server", (j) => delete pod(j).volumes[0].nfs.server, /required property server/],
  ["unknown concurrency policy", (j) => (j.spec.concurrencyPolicy = "Never"), /allowed values/],
  ["user id as text", (j) => (pod(j).securityContext.runAsUser = "10001"), /runAsUser must be integer/],
  ["overlapping runs allowed", (j) => (j.spec.concurrencyPolicy = "Allow"), /runs never overlap/],
  [
    "misspelt hardening key",
    (j) => {
      const sc = container(j).securityContext;
      sc.readOnlyRootFilesytem = sc.readOnlyRootFilesystem;
      delete sc.readOnlyRootFilesystem;
    },
    /read-only root file system/,
  ],
  ["capability added back", (j) => (container(j).securityContext.capabilities.add = ["NET_RAW"]), /no capability added/],
  [
    "URL written into the manifest",
    (j) => (envVar(j, "DATABASE_URL").value = "postgresql://backup:secret@db1/control"),
    /DATABASE_URL only from a Secret/,
  ],
  ["not production", (j) => (envVar(j, "VELKARO_ENV").value = "production"), /NFS gate is on/],
  ["local volume instead of NFS", (j) => (pod(j).volumes[0] = { name: "backups", emptyDir: {} }), /NFS volume is mounted/],
  ["mounted one level too deep", (j) => (container(j).volumeMounts[0].mountPath = "/mnt/dados/velkaro-backups"), /NFS volume is mounted/],
  ["retention out of range", (j) => (envVar(j, "VELKARO_BACKUP_RETENTION_DAYS").value = "400"), /1\.\.365 days/],
];

test("broken copies are refused", async (t) => {
  for (const [what, breakIt, expected] of broken) {
    await t.test(what, () => {
      const job = loadCronJob();
      breakIt(job);
      assert.throws(() => check(job), expected);
    });
  }
});
