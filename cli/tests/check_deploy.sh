#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks the deployment examples in docs/deploy: the systemd template units load (when
# systemd-analyze is here) and map their instance to the right command line, the Kubernetes
# CronJob is an Indexed Job whose --shard matches its completions, and its configuration file
# is one the command reads.
# Usage: check_deploy.sh DEPLOY_DIR COMMAND
set -eu
deploy=$1
command=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The units, under instance names, as systemd would load them.
mkdir "$work/units"
cp "$deploy/quillmere-backup@.service" "$deploy/quillmere-backup@.timer" "$work/units/"
for instance in work 0-4; do
    ln -s quillmere-backup@.service "$work/units/quillmere-backup@$instance.service"
    ln -s quillmere-backup@.timer "$work/units/quillmere-backup@$instance.timer"
done
if command -v systemd-analyze >/dev/null 2>&1; then
    (cd "$work/units" && systemd-analyze verify --man=no ./quillmere-backup@work.service \
        ./quillmere-backup@0-4.service ./quillmere-backup@work.timer ./quillmere-backup@0-4.timer)
else
    echo "systemd-analyze is missing: the units are not loaded"
fi

# The service's shell line, with systemd's "$$" and "%%" taken back, run with a stand-in
# command that prints its arguments.
script=$(sed -n "s/^ExecStart=\/bin\/sh -c '\(.*\)' quillmere-backup %i$/\1/p" \
    "$deploy/quillmere-backup@.service" | sed 's/\$\$/$/g; s/%%/%/g')
[ -n "$script" ] || { echo "no ExecStart=/bin/sh -c '...' quillmere-backup %i line"; exit 1; }
mkdir "$work/bin"
printf '#!/bin/sh\necho "$*"\n' >"$work/bin/quillmere-backup"
chmod +x "$work/bin/quillmere-backup"
check() {
    got=$(PATH="$work/bin:$PATH" /bin/sh -c "$script" quillmere-backup "$1")
    [ "$got" = "$2" ] || { echo "instance $1: got '$got', expected '$2'"; exit 1; }
}
check work "-- work"
check me.home-2 "-- me.home-2"
check 0-4 "--all --shard 0/4"
check 13-16 "--all --shard 13/16"

# The CronJob and its configuration file.
python3 - "$deploy/quillmere-backup-cronjob.yaml" "$work/backup.conf" <<'PYTHON'
import sys, yaml
documents = list(yaml.safe_load_all(open(sys.argv[1])))
kinds = {d["kind"]: d for d in documents}
job = kinds["CronJob"]["spec"]["jobTemplate"]["spec"]
assert job["completionMode"] == "Indexed", job
container = job["template"]["spec"]["containers"][0]
args = container["args"]
shard = args[args.index("--shard") + 1]
assert shard == "$(JOB_COMPLETION_INDEX)/%d" % job["completions"], shard
assert job["parallelism"] == job["completions"]
assert "--all" in args
env = {e["name"]: e for e in container["env"]}
assert "JOB_COMPLETION_INDEX" in env
open(sys.argv[2], "w").write(kinds["ConfigMap"]["data"]["backup.conf"])
PYTHON
set +e
said=$("$command" --config "$work/backup.conf" nobody 2>&1)
status=$?
set -e
[ "$status" = 2 ] || { echo "the example configuration: status $status: $said"; exit 1; }
case "$said" in
*"has no account [nobody]; its accounts are alice, bob"*) ;;
*) echo "the example configuration is not read: $said"; exit 1 ;;
esac
# The README's example configuration is one the command reads.
sed -n '/^```ini$/,/^```$/p' "$deploy/README.md" | sed '1d;$d' >"$work/readme.conf"
set +e
said=$("$command" --config "$work/readme.conf" nobody 2>&1)
set -e
case "$said" in
*"has no account [nobody]; its accounts are work, home, outlook"*) ;;
*) echo "the README's configuration is not read: $said"; exit 1 ;;
esac
echo "docs/deploy checked"
