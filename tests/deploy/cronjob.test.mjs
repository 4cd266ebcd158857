// The Kubernetes manifests in deploy/kubernetes: valid against the Kubernetes API schemas, the
// CronJobs' pods admissible under the Pod Security "restricted" level, and holding the settings
// that a backup run and a restore drill depend on. The schemas do not reject unknown fields, so a misspelt hardening
// key would pass them silently; the rules below catch that too.
//
//   tests/deploy/node-test.sh [work dir]      installs the pinned packages, then runs this file
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import { createRequire } from "node:module";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = process.env.VELKARO_NODE_MODULES ?? path.join(here, "node_modules");
const require = createRequire(path.join(modules, "resolve-from-here.js"));
const { CronJob } = require("kubernetes-models/batch/v1/CronJob");
const { PersistentVolumeClaim } = require("kubernetes-models/v1/PersistentVolumeClaim");
const { PersistentVolume } = require("kubernetes-models/v1/PersistentVolume");
const YAML = require("yaml");

const deployDir = path.join(here, "..", "..", "deploy");
const models = { CronJob, PersistentVolumeClaim, PersistentVolume };

function loadDocuments(file) {
  const docs = YAML.parseAllDocuments(fs.readFileSync(path.join(deployDir, "kubernetes", file), "utf8"));
  for (const doc of docs) assert.deepEqual(doc.errors, [], `YAML errors in ${file}`);
  return docs.map((d) => d.toJS());
}

// Everything the CronJob needs, as one object that each check (and each breakage) works on.
function loadSite() {
  const jobs = loadDocuments("cronjob.yaml");
  assert.deepEqual(jobs.map((d) => d.kind), ["CronJob"], "cronjob.yaml: the CronJob alone");
  const volumes = loadDocuments("backup-volume.yaml");
  assert.deepEqual(volumes.map((d) => d.kind), ["PersistentVolumeClaim", "PersistentVolume"],
    "backup-volume.yaml: the claim, then the example volume");
  const containerfile = fs.readFileSync(path.join(deployDir, "container", "Containerfile"), "utf8");
  const drills = loadDocuments("drill-cronjob.yaml");
  assert.deepEqual(drills.map((d) => d.kind), ["CronJob"], "drill-cronjob.yaml: the CronJob alone");
  const remoteDrills = loadDocuments("drill-remote-cronjob.yaml");
  assert.deepEqual(remoteDrills.map((d) => d.kind), ["CronJob"], "drill-remote-cronjob.yaml: the CronJob alone");
  return { job: jobs[0], claim: volumes[0], volume: volumes[1], containerfile, drill: drills[0], remoteDrill: remoteDrills[0] };
}

const template = (job) => job.spec.jobTemplate.spec.template;
const pod = (job) => template(job).spec;
// The container doing the CronJob's own work: the backup's init container (push follows it as the
// pod's container), or a drill's only container.
const container = (job) => (pod(job).initContainers ?? [])[0] ?? pod(job).containers[0];
const pushContainer = (job) => pod(job).containers[0];
const envIn = (c, name) => (c.env ?? []).find((e) => e.name === name);
const envVar = (job, name) => envIn(container(job), name);
const backupMount = (job) => envVar(job, "VELKARO_BACKUP_MOUNT")?.value ?? "/mnt/dados";
const mountedVolume = (job, mountPath) => {
  const mount = (container(job).volumeMounts ?? []).find((m) => m.mountPath === mountPath);
  return [mount, mount && (pod(job).volumes ?? []).find((v) => v.name === mount.name)];
};

// ---------------------------------------------------------------------------------------------
// Pod Security Standards, "restricted" level (which includes "baseline"), as the admission
// controller applies them to a pod template. Returns the rules broken, empty when admissible.
// ---------------------------------------------------------------------------------------------
const BASELINE_CAPABILITIES = new Set(["AUDIT_WRITE", "CHOWN", "DAC_OVERRIDE", "FOWNER", "FSETID", "KILL",
  "MKNOD", "NET_BIND_SERVICE", "SETFCAP", "SETGID", "SETPCAP", "SETUID", "SYS_CHROOT"]);
const SAFE_SYSCTLS = new Set(["kernel.shm_rmid_forced", "net.ipv4.ip_local_port_range",
  "net.ipv4.ip_unprivileged_port_start", "net.ipv4.tcp_syncookies", "net.ipv4.ping_group_range",
  "net.ipv4.ip_local_reserved_ports", "net.ipv4.tcp_keepalive_time", "net.ipv4.tcp_fin_timeout",
  "net.ipv4.tcp_keepalive_intvl", "net.ipv4.tcp_keepalive_probes"]);
const SELINUX_TYPES = new Set(["", "container_t", "container_init_t", "container_kvm_t", "container_engine_t"]);
const RESTRICTED_VOLUMES = new Set(["configMap", "csi", "downwardAPI", "emptyDir", "ephemeral",
  "persistentVolumeClaim", "projected", "secret"]);
const APPARMOR_ANNOTATION = "container.apparmor.security.beta.kubernetes.io/";

export function restrictedViolations(podTemplate) {
  const spec = podTemplate.spec ?? {};
  const psc = spec.securityContext ?? {};
  const all = [...(spec.containers ?? []), ...(spec.initContainers ?? []), ...(spec.ephemeralContainers ?? [])];
  const broken = [];
  const rule = (name, holds) => { if (!holds) broken.push(name); };
  const appArmorOk = (p) => p === undefined || ["RuntimeDefault", "Localhost"].includes(p.type);
  const seLinuxOk = (o) => o === undefined || (SELINUX_TYPES.has(o.type ?? "") && !o.user && !o.role);
  const seccompOk = (p) => p === undefined || ["RuntimeDefault", "Localhost"].includes(p.type);

  // baseline
  rule("hostProcess", psc.windowsOptions?.hostProcess !== true &&
    all.every((c) => c.securityContext?.windowsOptions?.hostProcess !== true));
  rule("host namespaces", !spec.hostNetwork && !spec.hostPID && !spec.hostIPC);
  rule("privileged", all.every((c) => c.securityContext?.privileged !== true));
  rule("capabilities beyond the baseline set",
    all.every((c) => (c.securityContext?.capabilities?.add ?? []).every((cap) => BASELINE_CAPABILITIES.has(cap))));
  rule("hostPath volumes", (spec.volumes ?? []).every((v) => v.hostPath === undefined));
  rule("host ports", all.every((c) => (c.ports ?? []).every((p) => !p.hostPort)));
  rule("AppArmor", appArmorOk(psc.appArmorProfile) && all.every((c) => appArmorOk(c.securityContext?.appArmorProfile)) &&
    Object.entries(podTemplate.metadata?.annotations ?? {}).every(([k, v]) =>
      !k.startsWith(APPARMOR_ANNOTATION) || v === "runtime/default" || v.startsWith("localhost/")));
  rule("SELinux", seLinuxOk(psc.seLinuxOptions) && all.every((c) => seLinuxOk(c.securityContext?.seLinuxOptions)));
  rule("/proc mount type", all.every((c) => [undefined, "Default"].includes(c.securityContext?.procMount)));
  rule("seccomp", seccompOk(psc.seccompProfile) && all.every((c) => seccompOk(c.securityContext?.seccompProfile)));
  rule("sysctls", (psc.sysctls ?? []).every((s) => SAFE_SYSCTLS.has(s.name)));

  // restricted
  rule("volume types", (spec.volumes ?? []).every((v) =>
    Object.keys(v).filter((k) => k !== "name").every((k) => RESTRICTED_VOLUMES.has(k))));
  rule("privilege escalation", all.every((c) => c.securityContext?.allowPrivilegeEscalation === false));
  rule("running as non-root", all.every((c) => {
    const own = c.securityContext?.runAsNonRoot;
    return own === true || (own === undefined && psc.runAsNonRoot === true);
  }));
  rule("running as non-root user", psc.runAsUser !== 0 && all.every((c) => c.securityContext?.runAsUser !== 0));
  rule("seccomp profile set", all.every((c) =>
    ["RuntimeDefault", "Localhost"].includes(c.securityContext?.seccompProfile?.type ?? psc.seccompProfile?.type)));
  rule("capabilities dropped", all.every((c) => (c.securityContext?.capabilities?.drop ?? []).includes("ALL")));
  rule("capabilities added", all.every((c) =>
    (c.securityContext?.capabilities?.add ?? []).every((cap) => cap === "NET_BIND_SERVICE")));
  return broken;
}

// ---------------------------------------------------------------------------------------------
// What a backup run needs from the manifests, as [rule, check].
// ---------------------------------------------------------------------------------------------
const containerfileArg = (text, name) => text.match(new RegExp(`^ARG ${name}=(\\S+)$`, "m"))?.[1];

const policy = [
  ["runs never overlap", ({ job }) => job.spec.concurrencyPolicy === "Forbid"],
  ["the backup as the one init container, then push as the one container", ({ job }) =>
    (pod(job).initContainers ?? []).length === 1 && pod(job).containers.length === 1 &&
    JSON.stringify(pushContainer(job).command.slice(0, 2)) === JSON.stringify(["/usr/bin/velkaro-backupctl", "push"])],
  ["read-only root file system", ({ job }) => container(job).securityContext?.readOnlyRootFilesystem === true],
  ["no capability added", ({ job }) => (container(job).securityContext?.capabilities?.add ?? []).length === 0],
  ["memory request and limit", ({ job }) => container(job).resources?.requests?.memory && container(job).resources?.limits?.memory],
  ["cpu request", ({ job }) => container(job).resources?.requests?.cpu],
  ["production, so the NFS gate is on", ({ job }) => envVar(job, "VELKARO_ENV")?.value === "prod"],
  ["local backups not allowed", ({ job }) => envVar(job, "VELKARO_BACKUP_ALLOW_LOCAL") === undefined],
  [
    "DATABASE_URL only from a Secret",
    ({ job }) => envVar(job, "DATABASE_URL")?.value === undefined && envVar(job, "DATABASE_URL")?.valueFrom?.secretKeyRef?.key,
  ],
  [
    "retention, if set, is 1..365 days",
    ({ job }) => {
      const v = envVar(job, "VELKARO_BACKUP_RETENTION_DAYS")?.value;
      return v === undefined || (/^[+-]?[0-9]+$/.test(v) && Number(v) >= 1 && Number(v) <= 365);
    },
  ],
  [
    "the claim is mounted whole at the backup mount itself",
    ({ job, claim }) => {
      const [mount, volume] = mountedVolume(job, backupMount(job));
      return backupMount(job) === "/mnt/dados" && mount && !mount.subPath &&
        volume?.persistentVolumeClaim?.claimName === claim.metadata.name;
    },
  ],
  [
    "the claim binds the NFS volume",
    ({ claim, volume }) => claim.spec.volumeName === volume.metadata.name &&
      claim.spec.storageClassName === "" && (volume.spec.storageClassName ?? "") === "" &&
      volume.spec.nfs?.server && volume.spec.nfs?.path &&
      claim.spec.accessModes.every((m) => volume.spec.accessModes.includes(m)) &&
      parseQuantity(volume.spec.capacity.storage) >= parseQuantity(claim.spec.resources.requests.storage),
  ],
  ["deleting the claim keeps the backups", ({ volume }) => volume.spec.persistentVolumeReclaimPolicy === "Retain"],
  [
    "the backup directory lies below the mount",
    ({ job }) => {
      const dir = envVar(job, "VELKARO_BACKUP_DIR")?.value;
      return dir === undefined || (dir.startsWith(backupMount(job) + "/") && !dir.split("/").includes(".."));
    },
  ],
  [
    "PGSSLROOTCERT names the CA file of a mounted ConfigMap or Secret",
    ({ job }) => {
      const file = envVar(job, "PGSSLROOTCERT")?.value ?? "";
      const [mount, volume] = mountedVolume(job, path.posix.dirname(file));
      const source = volume?.configMap ?? volume?.secret;
      const files = source?.items ? source.items.map((i) => i.path) : [path.posix.basename(file)];
      return mount?.readOnly === true && source && files.includes(path.posix.basename(file));
    },
  ],
  [
    "the pod runs as the image's user",
    ({ job, containerfile }) => {
      const uid = Number(containerfileArg(containerfile, "UID"));
      const sc = pod(job).securityContext;
      return /^USER \$\{UID\}:\$\{UID\}$/m.test(containerfile) && sc.runAsUser === uid && sc.runAsGroup === uid;
    },
  ],
  [
    "the command is the image's entry point",
    ({ job, containerfile }) => {
      const entry = containerfile.match(/^ENTRYPOINT (\[.*\])$/m)?.[1];
      return entry !== undefined && JSON.stringify(container(job).command) === JSON.stringify(JSON.parse(entry));
    },
  ],
  // push, checked after the backup, to which it is compared
  ["push: the backup's image and container security context", ({ job }) =>
    pushContainer(job).image === container(job).image &&
    JSON.stringify(pushContainer(job).securityContext) === JSON.stringify(container(job).securityContext)],
  ["push: the store's keys only from a Secret, and no database URL", ({ job }) =>
    ["AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"].every((n) =>
      envIn(pushContainer(job), n)?.value === undefined && envIn(pushContainer(job), n)?.valueFrom?.secretKeyRef?.key) &&
    envIn(pushContainer(job), "DATABASE_URL") === undefined &&
    !(pushContainer(job).args ?? []).concat(pushContainer(job).command).some((a) => /secret|AKIA/i.test(a))],
  ["push: the backup's directory and retention", ({ job }) =>
    ["VELKARO_BACKUP_MOUNT", "VELKARO_BACKUP_DIR", "VELKARO_BACKUP_RETENTION_DAYS"].every((n) =>
      JSON.stringify(envIn(pushContainer(job), n)) === JSON.stringify(envVar(job, n)))],
  ["push: the backup's claim, read-only, at the same place", ({ job }) => {
    const mount = (pushContainer(job).volumeMounts ?? []).find((m) => m.mountPath === backupMount(job));
    const [backupMountEntry] = mountedVolume(job, backupMount(job));
    return mount?.readOnly === true && !mount.subPath && mount.name === backupMountEntry?.name;
  }],
  ["push: the recipients file of a mounted ConfigMap", ({ job }) => {
    const file = envIn(pushContainer(job), "VELKARO_REMOTE_RECIPIENTS_FILE")?.value ?? "";
    const mount = (pushContainer(job).volumeMounts ?? []).find((m) => m.mountPath === path.posix.dirname(file));
    const source = mount && (pod(job).volumes ?? []).find((v) => v.name === mount.name)?.configMap;
    return mount?.readOnly === true && source?.items?.some((i) => i.path === path.posix.basename(file));
  }],
  ["push: the signing key from a mounted Secret that others cannot read", ({ job }) => {
    const file = envIn(pushContainer(job), "VELKARO_REMOTE_SIGNING_KEY_FILE")?.value ?? "";
    const mount = (pushContainer(job).volumeMounts ?? []).find((m) => m.mountPath === path.posix.dirname(file));
    const source = mount && (pod(job).volumes ?? []).find((v) => v.name === mount.name)?.secret;
    return mount?.readOnly === true && source?.items?.some((i) => i.path === path.posix.basename(file)) &&
      ((source.defaultMode ?? 0o644) & 0o027) === 0;
  }],
  ["push: memory request and limit", ({ job }) =>
    pushContainer(job).resources?.requests?.memory && pushContainer(job).resources?.limits?.memory],
];

function parseQuantity(q) {
  const m = String(q).match(/^([0-9.]+)(Ki|Mi|Gi|Ti|Pi|k|M|G|T|P)?$/);
  assert.ok(m, `quantity ${q}`);
  const unit = { Ki: 2 ** 10, Mi: 2 ** 20, Gi: 2 ** 30, Ti: 2 ** 40, Pi: 2 ** 50, k: 1e3, M: 1e6, G: 1e9, T: 1e12, P: 1e15 };
  return Number(m[1]) * (unit[m[2]] ?? 1);
}

function check(site) {
  new models.CronJob(site.job).validate();
  new models.PersistentVolumeClaim(site.claim).validate();
  new models.PersistentVolume(site.volume).validate();
  const broken = restrictedViolations(template(site.job));
  assert.deepEqual(broken, [], `Pod Security "restricted": ${broken.join(", ")}`);
  for (const [rule, holds] of policy) assert.ok(holds(site), `policy: ${rule}`);
}

test("the manifests are valid, the pod is restricted, and the policy holds", () => {
  check(loadSite());
});

// Broken copies, each of which must be refused; the message shows which check caught it.
const withContainer = (job, extra) => ({
  name: "helper", image: "busybox", securityContext: structuredClone(container(job).securityContext), ...extra,
});
const broken = [
  // the schemas
  ["no schedule", ({ job }) => delete job.spec.schedule, /required property schedule/],
  ["no job template", ({ job }) => delete job.spec.jobTemplate, /required property jobTemplate/],
  ["container without a name", ({ job }) => delete container(job).name, /required property name/],
  ["Secret reference without a key", ({ job }) => delete envVar(job, "DATABASE_URL").valueFrom.secretKeyRef.key, /required property key/],
  ["unknown concurrency policy", ({ job }) => (job.spec.concurrencyPolicy = "Never"), /allowed values/],
  ["user id as text", ({ job }) => (pod(job).securityContext.runAsUser = "10001"), /runAsUser must be integer/],
  ["NFS volume without a server", ({ volume }) => delete volume.spec.nfs.server, /required property server/],
  ["claim's access modes not a list", ({ claim }) => (claim.spec.accessModes = "ReadWriteMany"), /accessModes must be array/],
  ["volume mount options not a list", ({ volume }) => (volume.spec.mountOptions = "hard"), /mountOptions must be array/],

  // Pod Security "restricted" (and "baseline" within it)
  ["inline NFS volume", ({ job }) => (pod(job).volumes[0] = { name: "backups", nfs: { server: "nfs", path: "/x" } }), /volume types/],
  ["hostPath volume", ({ job }) => pod(job).volumes.push({ name: "host", hostPath: { path: "/var" } }), /hostPath volumes.*volume types/],
  ["host network", ({ job }) => (pod(job).hostNetwork = true), /host namespaces/],
  ["host PID namespace", ({ job }) => (pod(job).hostPID = true), /host namespaces/],
  ["privileged container", ({ job }) => (container(job).securityContext.privileged = true), /privileged/],
  ["runs as root", ({ job }) => (pod(job).securityContext.runAsUser = 0), /running as non-root user/],
  ["container may run as root", ({ job }) => (container(job).securityContext.runAsNonRoot = false), /running as non-root(?! user)/],
  ["non-root not required", ({ job }) => {
    delete pod(job).securityContext.runAsNonRoot;
    delete container(job).securityContext.runAsNonRoot;
  }, /running as non-root(?! user)/],
  ["seccomp unconfined", ({ job }) => (pod(job).securityContext.seccompProfile.type = "Unconfined"), /seccomp, .*seccomp profile set/],
  ["no seccomp profile", ({ job }) => delete pod(job).securityContext.seccompProfile, /seccomp profile set/],
  ["privilege escalation not forbidden", ({ job }) => delete container(job).securityContext.allowPrivilegeEscalation, /privilege escalation/],
  ["capabilities not dropped", ({ job }) => (container(job).securityContext.capabilities.drop = ["NET_RAW"]), /capabilities dropped/],
  ["SYS_ADMIN added", ({ job }) => (container(job).securityContext.capabilities.add = ["SYS_ADMIN"]), /capabilities beyond the baseline set.*capabilities added/],
  ["CHOWN added", ({ job }) => (container(job).securityContext.capabilities.add = ["CHOWN"]), /Pod Security "restricted": capabilities added/],
  ["host port", ({ job }) => (container(job).ports = [{ containerPort: 9100, hostPort: 9100 }]), /host ports/],
  ["unmasked /proc", ({ job }) => (container(job).securityContext.procMount = "Unmasked"), /\/proc mount type/],
  ["unsafe sysctl", ({ job }) => (pod(job).securityContext.sysctls = [{ name: "kernel.msgmax", value: "65536" }]), /sysctls/],
  ["SELinux super-privileged type", ({ job }) => (container(job).securityContext.seLinuxOptions = { type: "spc_t" }), /SELinux/],
  ["AppArmor unconfined (field)", ({ job }) => (pod(job).securityContext.appArmorProfile = { type: "Unconfined" }), /AppArmor/],
  ["AppArmor unconfined (annotation)", ({ job }) => {
    template(job).metadata.annotations = { [APPARMOR_ANNOTATION + "velkaro-backup"]: "unconfined" };
  }, /AppArmor/],
  ["Windows host process", ({ job }) => (pod(job).securityContext.windowsOptions = { hostProcess: true }), /hostProcess/],
  ["init container that may escalate", ({ job }) => {
    pod(job).initContainers = [withContainer(job)];
    delete pod(job).initContainers[0].securityContext.allowPrivilegeEscalation;
  }, /privilege escalation/],
  ["ephemeral container running as root", ({ job }) => {
    pod(job).ephemeralContainers = [withContainer(job)];
    pod(job).ephemeralContainers[0].securityContext.runAsUser = 0;
  }, /running as non-root user/],

  // the run's own needs
  ["overlapping runs allowed", ({ job }) => (job.spec.concurrencyPolicy = "Allow"), /runs never overlap/],
  ["misspelt hardening key", ({ job }) => {
    const sc = container(job).securityContext;
    sc.readOnlyRootFilesytem = sc.readOnlyRootFilesystem;
    delete sc.readOnlyRootFilesystem;
  }, /read-only root file system/],
  ["NET_BIND_SERVICE added", ({ job }) => (container(job).securityContext.capabilities.add = ["NET_BIND_SERVICE"]), /no capability added/],
  ["URL written into the manifest", ({ job }) => (envVar(job, "DATABASE_URL").value = "postgresql://backup:secret@db1/control"), /DATABASE_URL only from a Secret/],
  ["not production", ({ job }) => (envVar(job, "VELKARO_ENV").value = "production"), /NFS gate is on/],
  ["local volume instead of the claim", ({ job }) => (pod(job).volumes[0] = { name: "backups", emptyDir: {} }), /claim is mounted/],
  ["mounted one level too deep", ({ job }) => (container(job).volumeMounts[0].mountPath = "/mnt/dados/velkaro-backups"), /claim is mounted/],
  ["mounted through subPath", ({ job }) => (container(job).volumeMounts[0].subPath = "velkaro-backups"), /claim is mounted/],
  ["another claim", ({ job }) => (pod(job).volumes[0].persistentVolumeClaim.claimName = "backups"), /claim is mounted/],
  ["claim binding another volume", ({ claim }) => (claim.spec.volumeName = "other"), /claim binds the NFS volume/],
  ["claim left to dynamic provisioning", ({ claim }) => delete claim.spec.storageClassName, /claim binds the NFS volume/],
  ["volume not on NFS", ({ volume }) => {
    delete volume.spec.nfs;
    volume.spec.local = { path: "/srv/backups" };
  }, /claim binds the NFS volume/],
  ["volume smaller than the claim", ({ volume }) => (volume.spec.capacity.storage = "100Gi"), /claim binds the NFS volume/],
  ["claim wants an access mode the volume lacks", ({ claim }) => (claim.spec.accessModes = ["ReadWriteOncePod"]), /claim binds the NFS volume/],
  ["volume deleted with its claim", ({ volume }) => (volume.spec.persistentVolumeReclaimPolicy = "Delete"), /keeps the backups/],
  ["retention out of range", ({ job }) => (envVar(job, "VELKARO_BACKUP_RETENTION_DAYS").value = "400"), /1\.\.365 days/],
  ["CA path outside the mounted CA", ({ job }) => (envVar(job, "PGSSLROOTCERT").value = "/etc/ssl/root.crt"), /PGSSLROOTCERT/],
  ["CA file not among the mapped keys", ({ job }) => (envVar(job, "PGSSLROOTCERT").value = "/etc/velkaro-backup/tls/ca.crt"), /PGSSLROOTCERT/],
  ["CA volume not mounted", ({ job }) => container(job).volumeMounts.splice(1, 1), /PGSSLROOTCERT/],
  ["pod user other than the image's", ({ job }) => (pod(job).securityContext.runAsUser = 1000), /image's user/],
  ["image user other than the pod's", (s) => (s.containerfile = s.containerfile.replace(/^ARG UID=.*$/m, "ARG UID=999")), /image's user/],
  ["command other than the entry point", ({ job }) => (container(job).command = ["/usr/local/bin/velkaro-backup"]), /entry point/],
  ["push before the backup", ({ job }) => {
    [pod(job).initContainers, pod(job).containers] = [pod(job).containers, pod(job).initContainers];
  }, /then push/],
  ["no push", ({ job }) => {
    pod(job).containers = pod(job).initContainers;
    delete pod(job).initContainers;
  }, /then push/],
  ["push may escalate", ({ job }) => delete pushContainer(job).securityContext.allowPrivilegeEscalation, /privilege escalation/],
  ["push's root file system writable", ({ job }) => (pushContainer(job).securityContext.readOnlyRootFilesystem = false), /push: the backup's image and container security context/],
  ["secret key written into the manifest", ({ job }) => {
    const v = envIn(pushContainer(job), "AWS_SECRET_ACCESS_KEY");
    delete v.valueFrom;
    v.value = "s3cr3t";
  }, /only from a Secret/],
  ["push given the database URL", ({ job }) => pushContainer(job).env.push(structuredClone(envVar(job, "DATABASE_URL"))), /no database URL/],
  ["push with another retention", ({ job }) => (envIn(pushContainer(job), "VELKARO_BACKUP_RETENTION_DAYS").value = "30"), /directory and retention/],
  ["push may write the backups", ({ job }) => delete pushContainer(job).volumeMounts[0].readOnly, /read-only, at the same place/],
  ["recipients not mounted", ({ job }) => pushContainer(job).volumeMounts.splice(1, 1), /recipients file/],
  ["push without a signing key", ({ job }) =>
    (pushContainer(job).env = pushContainer(job).env.filter((e) => e.name !== "VELKARO_REMOTE_SIGNING_KEY_FILE")), /signing key/],
  ["signing key readable by others", ({ job }) =>
    (pod(job).volumes.find((v) => v.name === "signing-key").secret.defaultMode = 0o444), /signing key/],
];

test("broken copies are refused", async (t) => {
  for (const [what, breakIt, expected] of broken) {
    await t.test(what, () => {
      const site = loadSite();
      breakIt(site);
      assert.throws(() => check(site), expected);
    });
  }
});

// ---------------------------------------------------------------------------------------------
// The restore drill's CronJob: what it shares with the backup's, and what is its own.
// ---------------------------------------------------------------------------------------------
const sameAs = (a, b) => JSON.stringify(a) === JSON.stringify(b);

const drillPolicy = [
  ["drills never overlap", ({ drill }) => drill.spec.concurrencyPolicy === "Forbid"],
  ["a failed drill is not retried", ({ drill }) => drill.spec.jobTemplate.spec.backoffLimit === 0],
  ["one container", ({ drill }) => pod(drill).containers.length === 1],
  ["the command is the drill", ({ drill }) =>
    sameAs(container(drill).command.slice(0, 2), ["/usr/bin/velkaro-backupctl", "drill"])],
  ["the backup's image", ({ drill, job }) => container(drill).image === container(job).image],
  ["the backup's pod security context", ({ drill, job }) => sameAs(pod(drill).securityContext, pod(job).securityContext)],
  ["the backup's container security context", ({ drill, job }) =>
    sameAs(container(drill).securityContext, container(job).securityContext)],
  ["memory request and limit", ({ drill }) => container(drill).resources?.requests?.memory && container(drill).resources?.limits?.memory],
  ["cpu request", ({ drill }) => container(drill).resources?.requests?.cpu],
  ["the drill server's URL only from a Secret", ({ drill }) =>
    envVar(drill, "VELKARO_DRILL_URL")?.value === undefined && envVar(drill, "VELKARO_DRILL_URL")?.valueFrom?.secretKeyRef?.key &&
    !(container(drill).args ?? []).concat(container(drill).command).some((a) => /^postgres(ql)?:/.test(a))],
  ["not the backup's Secret", ({ drill, job }) =>
    envVar(drill, "VELKARO_DRILL_URL")?.valueFrom?.secretKeyRef?.name !== envVar(job, "DATABASE_URL").valueFrom.secretKeyRef.name],
  ["the backup's directory and CA", ({ drill, job }) =>
    ["VELKARO_BACKUP_MOUNT", "VELKARO_BACKUP_DIR", "PGSSLROOTCERT"].every((n) => sameAs(envVar(drill, n), envVar(job, n)))],
  ["the backup's claim, mounted read-only at the same place", ({ drill, job }) => {
    const [mount, volume] = mountedVolume(drill, backupMount(drill));
    const [, backupVolume] = mountedVolume(job, backupMount(job));
    return mount?.readOnly === true && !mount.subPath && volume?.persistentVolumeClaim?.readOnly === true &&
      volume.persistentVolumeClaim.claimName === backupVolume.persistentVolumeClaim.claimName;
  }],
  ["the CA mounted as for the backup", ({ drill, job }) =>
    sameAs(mountedVolume(drill, "/etc/velkaro-backup/tls"), mountedVolume(job, "/etc/velkaro-backup/tls"))],
  ["time to drop the database when stopped", ({ drill }) => (pod(drill).terminationGracePeriodSeconds ?? 30) >= 60],
  ["weekly, on a day the backup runs, after it", ({ drill, job }) => {
    const [dm, dh, ddom, dmon, ddow] = drill.spec.schedule.split(" ");
    const [bm, bh, bdom, bmon] = job.spec.schedule.split(" ");
    return ddom === "*" && dmon === "*" && /^[0-6]$/.test(ddow) && bdom === "*" && bmon === "*" &&
      drill.spec.timeZone === job.spec.timeZone && Number(dh) * 60 + Number(dm) > Number(bh) * 60 + Number(bm);
  }],
];

function checkDrill(site) {
  new models.CronJob(site.drill).validate();
  const broken = restrictedViolations(template(site.drill));
  assert.deepEqual(broken, [], `Pod Security "restricted": ${broken.join(", ")}`);
  for (const [rule, holds] of drillPolicy) assert.ok(holds(site), `drill policy: ${rule}`);
}

test("the drill's CronJob is valid, its pod restricted, and its policy holds", () => {
  checkDrill(loadSite());
});

test("broken copies of the drill's CronJob are refused", async (t) => {
  const brokenDrills = [
    ["no schedule", ({ drill }) => delete drill.spec.schedule, /required property schedule/],
    ["runs as root", ({ drill }) => (pod(drill).securityContext.runAsUser = 0), /running as non-root user/],
    ["privilege escalation not forbidden", ({ drill }) => delete container(drill).securityContext.allowPrivilegeEscalation, /privilege escalation/],
    ["hostPath volume", ({ drill }) => pod(drill).volumes.push({ name: "host", hostPath: { path: "/var" } }), /hostPath volumes/],
    ["overlapping drills", ({ drill }) => (drill.spec.concurrencyPolicy = "Allow"), /drills never overlap/],
    ["retried", ({ drill }) => (drill.spec.jobTemplate.spec.backoffLimit = 2), /not retried/],
    ["the backup itself", ({ drill }) => (container(drill).command = ["/usr/bin/velkaro-backup"]), /the command is the drill/],
    ["URL written into the manifest", ({ drill }) => {
      envVar(drill, "VELKARO_DRILL_URL").value = "postgresql://drill:secret@db1/postgres";
      delete envVar(drill, "VELKARO_DRILL_URL").valueFrom;
    }, /only from a Secret/],
    ["URL on the command line", ({ drill }) => (container(drill).args = ["--server", "postgresql://drill:secret@db1/postgres"]), /only from a Secret/],
    ["the backup's Secret", ({ drill }) => (envVar(drill, "VELKARO_DRILL_URL").valueFrom.secretKeyRef.name = "velkaro-backup-database"), /not the backup's Secret/],
    ["another backup directory", ({ drill }) => (envVar(drill, "VELKARO_BACKUP_DIR").value = "/mnt/dados/other"), /directory and CA/],
    ["backups writable", ({ drill }) => delete container(drill).volumeMounts[0].readOnly, /read-only/],
    ["claim writable", ({ drill }) => delete pod(drill).volumes[0].persistentVolumeClaim.readOnly, /read-only/],
    ["another claim", ({ drill }) => (pod(drill).volumes[0].persistentVolumeClaim.claimName = "other"), /read-only at the same place/],
    ["another image", ({ drill }) => (container(drill).image = "busybox"), /the backup's image/],
    ["root file system writable", ({ drill }) => (container(drill).securityContext.readOnlyRootFilesystem = false), /container security context/],
    ["killed at once when stopped", ({ drill }) => (pod(drill).terminationGracePeriodSeconds = 5), /time to drop/],
    ["daily", ({ drill }) => (drill.spec.schedule = "15 5 * * *"), /weekly/],
    ["before the backup", ({ drill }) => (drill.spec.schedule = "15 2 * * 0"), /after it/],
  ];
  for (const [what, breakIt, expected] of brokenDrills) {
    await t.test(what, () => {
      const site = loadSite();
      breakIt(site);
      assert.throws(() => checkDrill(site), expected);
    });
  }
});

// ---------------------------------------------------------------------------------------------
// The drill from the object store: the local drill's pod, with the store's keys and the identity
// in place of the backups' volume.
// ---------------------------------------------------------------------------------------------
// Each container of the site's CronJobs that restores or drills from the store writes the decrypted
// archive to TMPDIR (default /tmp): with a read-only root file system that must be a writable
// mount of an emptyDir that is bounded (in memory, or with a sizeLimit).
const readsTheStoreToRestore = (c) => {
  const words = [...(c.command ?? []), ...(c.args ?? [])];
  return words.some((w) => w.endsWith("velkaro-backupctl")) && words.includes("--remote") &&
    words.some((w) => w === "restore" || w === "drill");
};
function writableTmpdir(job) {
  const all = [...(pod(job).initContainers ?? []), ...pod(job).containers];
  return all.filter(readsTheStoreToRestore).every((c) => {
    if (!c.securityContext?.readOnlyRootFilesystem) return true;
    const dir = path.posix.normalize(envIn(c, "TMPDIR")?.value || "/tmp");
    const mount = (c.volumeMounts ?? []).find((m) => m.mountPath === dir || dir.startsWith(m.mountPath.replace(/\/?$/, "/")));
    const volume = mount && (pod(job).volumes ?? []).find((v) => v.name === mount.name);
    const emptyDir = volume?.emptyDir;
    return Boolean(mount && !mount.readOnly && !mount.subPath && emptyDir &&
      (emptyDir.medium === "Memory" || parseQuantity(emptyDir.sizeLimit ?? "0") > 0));
  });
}

const remoteDrillPolicy = [
  ["a writable, bounded TMPDIR wherever the store is read to restore", ({ job, drill, remoteDrill }) =>
    [job, drill, remoteDrill].every(writableTmpdir)],
  ["drills never overlap", ({ remoteDrill }) => remoteDrill.spec.concurrencyPolicy === "Forbid"],
  ["a failed drill is not retried", ({ remoteDrill }) => remoteDrill.spec.jobTemplate.spec.backoffLimit === 0],
  ["one container", ({ remoteDrill }) => pod(remoteDrill).containers.length === 1 && !pod(remoteDrill).initContainers],
  ["the command is drill --remote --latest", ({ remoteDrill }) =>
    sameAs(container(remoteDrill).command.slice(0, 4), ["/usr/bin/velkaro-backupctl", "drill", "--remote", "--latest"])],
  ["the backup's image", ({ remoteDrill, job }) => container(remoteDrill).image === container(job).image],
  ["the backup's pod security context, and fsGroup for the identity", ({ remoteDrill, job }) => {
    const { fsGroup, ...rest } = pod(remoteDrill).securityContext;
    return fsGroup === pod(job).securityContext.runAsGroup && sameAs(rest, pod(job).securityContext);
  }],
  ["the backup's container security context", ({ remoteDrill, job }) =>
    sameAs(container(remoteDrill).securityContext, container(job).securityContext)],
  ["memory request and limit", ({ remoteDrill }) =>
    container(remoteDrill).resources?.requests?.memory && container(remoteDrill).resources?.limits?.memory],
  ["the local drill's server Secret and CA", ({ remoteDrill, drill }) =>
    ["VELKARO_DRILL_URL", "PGSSLROOTCERT"].every((n) => sameAs(envVar(remoteDrill, n), envVar(drill, n))) &&
    sameAs(mountedVolume(remoteDrill, "/etc/velkaro-backup/tls"), mountedVolume(drill, "/etc/velkaro-backup/tls"))],
  ["push's store and keys", ({ remoteDrill, job }) =>
    ["VELKARO_REMOTE", "AWS_ENDPOINT_URL", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"].every((n) =>
      envVar(remoteDrill, n) && sameAs(envVar(remoteDrill, n), envIn(pushContainer(job), n)))],
  ["the identity only from a Secret, mounted read-only for the group", ({ remoteDrill }) => {
    const file = envVar(remoteDrill, "VELKARO_REMOTE_IDENTITY_FILE")?.value ?? "";
    const [mount, volume] = mountedVolume(remoteDrill, path.posix.dirname(file));
    return mount?.readOnly === true && volume?.secret?.items?.some((i) => i.path === path.posix.basename(file)) &&
      (volume.secret.defaultMode & 0o007) === 0;
  }],
  ["the verify key of a mounted volume", ({ remoteDrill }) => {
    const file = envVar(remoteDrill, "VELKARO_REMOTE_VERIFY_KEY_FILE")?.value ?? "";
    const [mount, volume] = mountedVolume(remoteDrill, path.posix.dirname(file));
    const items = volume?.configMap?.items ?? volume?.secret?.items ?? [];
    return mount?.readOnly === true && items.some((i) => i.path === path.posix.basename(file));
  }],
  ["the backups not mounted", ({ remoteDrill, claim }) =>
    (pod(remoteDrill).volumes ?? []).every((v) => v.persistentVolumeClaim?.claimName !== claim.metadata.name)],
  ["time to drop the database when stopped", ({ remoteDrill }) => (pod(remoteDrill).terminationGracePeriodSeconds ?? 30) >= 60],
  ["weekly, on a day the backup runs, after it", ({ remoteDrill, job }) => {
    const [dm, dh, ddom, dmon, ddow] = remoteDrill.spec.schedule.split(" ");
    const [bm, bh] = job.spec.schedule.split(" ");
    return ddom === "*" && dmon === "*" && /^[0-6]$/.test(ddow) && remoteDrill.spec.timeZone === job.spec.timeZone &&
      Number(dh) * 60 + Number(dm) > Number(bh) * 60 + Number(bm);
  }],
];

function checkRemoteDrill(site) {
  new models.CronJob(site.remoteDrill).validate();
  const broken = restrictedViolations(template(site.remoteDrill));
  assert.deepEqual(broken, [], `Pod Security "restricted": ${broken.join(", ")}`);
  for (const [rule, holds] of remoteDrillPolicy) assert.ok(holds(site), `remote drill policy: ${rule}`);
}

test("the remote drill's CronJob is valid, its pod restricted, and its policy holds", () => {
  checkRemoteDrill(loadSite());
});

test("broken copies of the remote drill's CronJob are refused", async (t) => {
  const brokenRemoteDrills = [
    ["runs as root", ({ remoteDrill }) => (pod(remoteDrill).securityContext.runAsUser = 0), /running as non-root user/],
    ["privilege escalation not forbidden", ({ remoteDrill }) =>
      delete container(remoteDrill).securityContext.allowPrivilegeEscalation, /privilege escalation/],
    ["a local drill", ({ remoteDrill }) => (container(remoteDrill).command = ["/usr/bin/velkaro-backupctl", "drill"]), /drill --remote --latest/],
    ["retried", ({ remoteDrill }) => (remoteDrill.spec.jobTemplate.spec.backoffLimit = 2), /not retried/],
    ["identity readable by all", ({ remoteDrill }) => (pod(remoteDrill).volumes[0].secret.defaultMode = 0o444), /identity only from a Secret/],
    ["identity from a ConfigMap", ({ remoteDrill }) => {
      pod(remoteDrill).volumes[0] = { name: "age-identity", configMap: { name: "x", items: [{ key: "identity.txt", path: "identity.txt" }] } };
    }, /identity only from a Secret/],
    ["secret key written into the manifest", ({ remoteDrill }) => {
      const v = envVar(remoteDrill, "AWS_SECRET_ACCESS_KEY");
      delete v.valueFrom;
      v.value = "s3cr3t";
    }, /push's store and keys/],
    ["another bucket than push's", ({ remoteDrill }) => (envVar(remoteDrill, "VELKARO_REMOTE").valueFrom.configMapKeyRef.name = "other"), /push's store/],
    ["the backups mounted", ({ remoteDrill }) =>
      pod(remoteDrill).volumes.push({ name: "backups", persistentVolumeClaim: { claimName: "velkaro-backup" } }), /backups not mounted/],
    ["without fsGroup the identity is unreadable", ({ remoteDrill }) => delete pod(remoteDrill).securityContext.fsGroup, /fsGroup/],
    ["before the backup", ({ remoteDrill }) => (remoteDrill.spec.schedule = "15 2 * * 3"), /after it/],
    ["no volume for TMPDIR", ({ remoteDrill }) => {
      container(remoteDrill).volumeMounts = container(remoteDrill).volumeMounts.filter((m) => m.name !== "tmp");
      pod(remoteDrill).volumes = pod(remoteDrill).volumes.filter((v) => v.name !== "tmp");
    }, /writable, bounded TMPDIR/],
    ["TMPDIR elsewhere than the volume", ({ remoteDrill }) => (envVar(remoteDrill, "TMPDIR").value = "/var/tmp"),
      /writable, bounded TMPDIR/],
    ["TMPDIR unset, the volume elsewhere", ({ remoteDrill }) => {
      container(remoteDrill).env = container(remoteDrill).env.filter((e) => e.name !== "TMPDIR");
      container(remoteDrill).volumeMounts.find((m) => m.name === "tmp").mountPath = "/scratch";
    }, /writable, bounded TMPDIR/],
    ["the volume mounted read-only", ({ remoteDrill }) =>
      (container(remoteDrill).volumeMounts.find((m) => m.name === "tmp").readOnly = true), /writable, bounded TMPDIR/],
    ["an emptyDir without bound", ({ remoteDrill }) =>
      (pod(remoteDrill).volumes.find((v) => v.name === "tmp").emptyDir = {}), /writable, bounded TMPDIR/],
    ["a local drill turned into a remote one", ({ drill }) => container(drill).command.push("--remote"),
      /writable, bounded TMPDIR/],
    ["no verify key", ({ remoteDrill }) =>
      (container(remoteDrill).env = container(remoteDrill).env.filter((e) => e.name !== "VELKARO_REMOTE_VERIFY_KEY_FILE")), /verify key/],
  ];
  for (const [what, breakIt, expected] of brokenRemoteDrills) {
    await t.test(what, () => {
      const site = loadSite();
      breakIt(site);
      assert.throws(() => checkRemoteDrill(site), expected);
    });
  }
});

test("the restricted rules admit what the level allows", async (t) => {
  // Each of these is admissible under "restricted", so the rules above must not refuse it.
  const allowed = [
    ["NET_BIND_SERVICE added", (job) => (container(job).securityContext.capabilities.add = ["NET_BIND_SERVICE"])],
    ["non-root required per container only", (job) => delete pod(job).securityContext.runAsNonRoot],
    ["seccomp per container only", (job) => {
      for (const c of [container(job), pushContainer(job)]) c.securityContext.seccompProfile = pod(job).securityContext.seccompProfile;
      delete pod(job).securityContext.seccompProfile;
    }],
    ["every allowed volume type", (job) => pod(job).volumes.push(
      { name: "a", configMap: { name: "x" } }, { name: "b", secret: { secretName: "x" } },
      { name: "c", emptyDir: { medium: "Memory" } }, { name: "d", projected: { sources: [] } },
      { name: "e", downwardAPI: { items: [] } }, { name: "f", csi: { driver: "nfs.csi.k8s.io" } },
      { name: "g", ephemeral: { volumeClaimTemplate: { spec: {} } } })],
    ["localhost AppArmor profile", (job) => (template(job).metadata.annotations = { [APPARMOR_ANNOTATION + "x"]: "localhost/backup" })],
    ["safe sysctl", (job) => (pod(job).securityContext.sysctls = [{ name: "net.ipv4.tcp_keepalive_time", value: "60" }])],
  ];
  for (const [what, change] of allowed) {
    await t.test(what, () => {
      const { job } = loadSite();
      change(job);
      assert.deepEqual(restrictedViolations(template(job)), []);
    });
  }
});

// ---------------------------------------------------------------------------------------------
// The PrometheusRule beside the CronJobs. No schema of the operator's CRD is pinned here, so its
// constraints are checked as the CRD's OpenAPI schema states them; promtool checks the
// expressions (tests/deploy/test_alerts.py). The rules select the CronJobs by name: each name
// they use must be one of the manifests', or a rename leaves them watching nothing.
// ---------------------------------------------------------------------------------------------
const DURATION = /^(0|(([0-9]+)y)?(([0-9]+)w)?(([0-9]+)d)?(([0-9]+)h)?(([0-9]+)m)?(([0-9]+)s)?(([0-9]+)ms)?)$/;
const DNS_SUBDOMAIN = /^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$/;

function checkPrometheusRule(rule, site) {
  assert.equal(rule.apiVersion, "monitoring.coreos.com/v1", "apiVersion");
  assert.equal(rule.kind, "PrometheusRule", "kind");
  assert.match(rule.metadata?.name ?? "", DNS_SUBDOMAIN, "metadata.name");
  const groups = rule.spec?.groups;
  assert.ok(Array.isArray(groups) && groups.length > 0, "spec.groups");
  assert.equal(new Set(groups.map((g) => g.name)).size, groups.length, "group names unique");
  const names = new Set([site.job.metadata.name, site.drill.metadata.name, site.remoteDrill.metadata.name,
    ...(site.databases ?? []).map((j) => j.metadata.name)]);
  const watched = new Set();
  for (const group of groups) {
    assert.ok(typeof group.name === "string" && group.name, "group name");
    for (const r of group.rules ?? []) {
      assert.ok(typeof r.expr === "string" && r.expr.trim(), `${r.alert}: expr`);
      assert.ok(typeof r.alert === "string" && r.alert && r.record === undefined, `${r.alert}: an alert`);
      if (r.for !== undefined) assert.match(r.for, DURATION, `${r.alert}: for`);
      for (const [k, v] of Object.entries({ ...r.labels, ...r.annotations })) {
        assert.equal(typeof v, "string", `${r.alert}: ${k} is a string`);
      }
      assert.ok(["critical", "warning"].includes(r.labels?.severity), `${r.alert}: severity`);
      for (const m of r.expr.matchAll(/(?:cronjob|owner_name)=~?"([^"]+)"/g)) {
        // Each alternative is a name, or a pattern for the databases' CronJobs (".+-<name>").
        for (const alternative of m[1].split("|")) {
          const matched = [...names].filter((n) => new RegExp(`^(?:${alternative})$`).test(n));
          assert.ok(matched.length > 0, `${r.alert}: watches CronJob ${alternative}, which no manifest names`);
          for (const n of matched) watched.add(n);
        }
      }
    }
  }
  assert.deepEqual([...watched].sort(), [...names].sort(), "every CronJob is watched");
}

function loadPrometheusRule() {
  const docs = loadDocuments("prometheus-rule.yaml");
  assert.deepEqual(docs.map((d) => d.kind), ["PrometheusRule"], "prometheus-rule.yaml: the PrometheusRule alone");
  return docs[0];
}

test("the PrometheusRule is well formed and watches every CronJob", () => {
  checkPrometheusRule(loadPrometheusRule(), { ...loadSite(), databases: renderDatabase(EXAMPLE_DATABASE) });
});

test("broken copies of the PrometheusRule are refused", async (t) => {
  const broken = [
    ["another API group", (r) => (r.apiVersion = "monitoring.coreos.com/v1alpha1"), /apiVersion/],
    ["a misspelt duration", (r) => (r.spec.groups[0].rules.find((x) => x.for).for = "1 hour"), /for/],
    ["a CronJob renamed", (r, s) => (s.job.metadata.name = "control-plane-backup"), /no manifest names/],
    ["the drill unwatched", (r) => {
      const rules = r.spec.groups[0].rules.filter((x) => !/"velkaro-backup-drill[|"]/.test(x.expr));
      for (const x of rules) x.expr = x.expr.replaceAll("|velkaro-backup-drill-remote", "").replaceAll("|velkaro-backup-drill", "");
      r.spec.groups[0].rules = rules;
    }, /every CronJob is watched/],
    ["the remote drill unwatched", (r) => {
      for (const x of r.spec.groups[0].rules) x.expr = x.expr.replaceAll("|velkaro-backup-drill-remote", "");
    }, /every CronJob is watched/],
    ["no severity", (r) => delete r.spec.groups[0].rules[0].labels.severity, /severity/],
  ];
  for (const [what, breakIt, expected] of broken) {
    await t.test(what, () => {
      const rule = loadPrometheusRule();
      const site = { ...loadSite(), databases: renderDatabase(EXAMPLE_DATABASE) };
      breakIt(rule, site);
      assert.throws(() => checkPrometheusRule(rule, site), expected);
    });
  }
});

// ---------------------------------------------------------------------------------------------
// A CronJob per database: deploy/kubernetes is the kustomize base, deploy/kubernetes-databases
// holds the component that makes its CronJobs one database's and an example overlay per
// database. Each overlay is rendered by kubectl's own kustomize, and what it renders must pass
// every check above, be the base but for the database's own names, and stand apart from another
// database's.
// ---------------------------------------------------------------------------------------------
const databasesDir = path.join(deployDir, "kubernetes-databases");
const EXAMPLE_DATABASE = path.join(databasesDir, "billing");

function renderDatabase(dir) {
  const out = execFileSync("kubectl", ["kustomize", dir], { encoding: "utf8" });
  const docs = YAML.parseAllDocuments(out).map((d) => d.toJS());
  return docs.filter((d) => d.kind === "CronJob");
}

// An overlay of our own for `name`, made as the example tells an operator to: copy, rename.
function overlayFor(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velkaro-overlay-"));
  const text = fs.readFileSync(path.join(EXAMPLE_DATABASE, "kustomization.yaml"), "utf8")
    .replaceAll("billing", name)
    .replace("../../kubernetes", path.relative(dir, path.join(deployDir, "kubernetes")))
    .replace("../database", path.relative(dir, path.join(databasesDir, "database")));
  fs.writeFileSync(path.join(dir, "kustomization.yaml"), text);
  return dir;
}

const byRole = (jobs, name) => {
  const role = (base) => jobs.find((j) => j.metadata.name === `${name}-${base}`);
  return { job: role("velkaro-backup"), drill: role("velkaro-backup-drill"), remoteDrill: role("velkaro-backup-drill-remote") };
};

// The rendered CronJob with the database's own names taken back out: what is left must be the base.
function withoutDatabase(job, name) {
  const copy = structuredClone(job);
  assert.ok(copy.metadata.name.startsWith(`${name}-`), copy.metadata.name);
  copy.metadata.name = copy.metadata.name.slice(name.length + 1);
  const labels = template(copy).metadata.labels;
  assert.equal(labels["app.kubernetes.io/instance"], name, "the pods name their database");
  delete labels["app.kubernetes.io/instance"];
  const podSpec = pod(copy);
  for (const c of [...(podSpec.initContainers ?? []), ...podSpec.containers]) {
    const own = envIn(c, "VELKARO_INSTANCE_NAME");
    assert.ok(own?.valueFrom?.configMapKeyRef?.name?.startsWith(`${name}-velkaro-backup-instance`), `${c.name}: instance name`);
    c.env = c.env.filter((e) => e !== own);
    for (const e of c.env) {
      if (e.name === "VELKARO_BACKUP_DIR") {
        assert.equal(e.value, `/mnt/dados/velkaro-backups/${name}`, `${c.name}: the database's directory`);
        e.value = "/mnt/dados/velkaro-backups/control-plane";
      }
      const ref = e.valueFrom?.secretKeyRef ?? e.valueFrom?.configMapKeyRef;
      if (ref?.name?.startsWith(`${name}-`)) ref.name = ref.name.slice(name.length + 1);
    }
  }
  for (const v of podSpec.volumes ?? []) {
    if (v.configMap?.name?.startsWith(`${name}-`)) v.configMap.name = v.configMap.name.slice(name.length + 1);
  }
  return copy;
}

// Every env entry and volume of a CronJob that names a Secret or ConfigMap.
const references = (job) => {
  const podSpec = pod(job);
  const env = [...(podSpec.initContainers ?? []), ...podSpec.containers].flatMap((c) => c.env ?? []);
  return [...env.map((e) => e.valueFrom?.secretKeyRef?.name ?? e.valueFrom?.configMapKeyRef?.name),
    ...(podSpec.volumes ?? []).map((v) => v.configMap?.name ?? v.secret?.secretName)].filter(Boolean);
};

test("each database's CronJobs pass every check, are the base's but for the database, and stand apart", () => {
  const base = loadSite();
  const rendered = {};
  for (const [name, dir] of [["billing", EXAMPLE_DATABASE], ["crm", overlayFor("crm")]]) {
    const jobs = renderDatabase(dir);
    assert.equal(jobs.length, 3, `${name}: the backup and its two drills`);
    const site = { ...base, ...byRole(jobs, name) };
    check(site);
    checkDrill(site);
    checkRemoteDrill(site);
    for (const role of ["job", "drill", "remoteDrill"]) {
      assert.deepEqual(withoutDatabase(site[role], name), base[role], `${name}: ${role} is the base's`);
    }
    // The database's own Secret (its URL) and ConfigMap (its store prefix) are named for it.
    assert.equal(envVar(site.job, "DATABASE_URL").valueFrom.secretKeyRef.name, `${name}-velkaro-backup-database`);
    assert.equal(envIn(pushContainer(site.job), "VELKARO_REMOTE").valueFrom.configMapKeyRef.name,
      `${name}-velkaro-backup-remote`);
    rendered[name] = jobs;
  }
  const names = (jobs) => new Set(jobs.map((j) => j.metadata.name));
  const dirs = (jobs) => new Set(jobs.flatMap((j) => [container(j), ...pod(j).containers])
    .map((c) => envIn(c, "VELKARO_BACKUP_DIR")?.value).filter(Boolean));
  const own = (jobs, name) => new Set(jobs.flatMap(references).filter((r) => r.startsWith(`${name}-`)));
  for (const [what, of] of [["CronJob names", names], ["backup directories", dirs]]) {
    const [a, b] = [of(rendered.billing), of(rendered.crm)];
    assert.deepEqual([...a].filter((x) => b.has(x)), [], `${what} shared by two databases`);
  }
  assert.ok(own(rendered.billing, "billing").size >= 3 && own(rendered.crm, "crm").size >= 3);
  // And the PrometheusRule watches both databases' CronJobs.
  checkPrometheusRule(loadPrometheusRule(), { ...base, databases: [...rendered.billing, ...rendered.crm] });
});

test("an overlay that is not its database's is refused", async (t) => {
  const broken = [
    ["no component: the base's directory and URL", (text) => text.replace(/^components:\n.*\n/m, ""),
      /the pods name their database/],
    ["a name that differs from its prefix", (text) => text.replace("name=crm", "name=billing"),
      /the pods name their database/],
  ];
  for (const [what, breakIt, expected] of broken) {
    await t.test(what, () => {
      const dir = overlayFor("crm");
      const file = path.join(dir, "kustomization.yaml");
      fs.writeFileSync(file, breakIt(fs.readFileSync(file, "utf8")));
      const jobs = renderDatabase(dir);
      assert.throws(() => withoutDatabase(byRole(jobs, "crm").job, "crm"), expected);
    });
  }
});
