"""corvctl offsite: what restic is started with, what of its answers counts, and where the client says why not."""

import json

import pytest
from corvctl import corvctl

KEY = "abcd-efgh-ijkm-npqr-stuv-wxyz-2345-6789"
FOLDER = "/etc/corvane/offsite"
AUTO = "/var/backups/corvane/auto"
BACKUP = "2026-01-05_031500"
SUMMARY = '{"message_type":"summary","data_added":2048}\n'
SNAPSHOTS = ["snapshots", "--json", "--no-lock", "--tag", "corv"]
MADE = ["backup", "--quiet", "--json", "--host", "sandbox", "--time", "2026-01-05 03:15:00", "--tag", "corv", "--tag"]
HOME = [*MADE, "home", "--tag", BACKUP]


def snapshot(path, *tags, server="sandbox", backup=BACKUP, id="5" * 64):
    return {"time": "2026-01-05T03:15:00Z", "paths": [path], "hostname": server, "id": id, "tags": ["corv", *tags, backup]}


@pytest.fixture
def server(sandbox):
    """A sandbox whose backups are copied to a rest server, and one backup of two accounts."""
    sandbox.settings("[offsite]\nrepository=\"rest:https://backup.example:8000/web1/\"\n")
    sandbox.write(f"{FOLDER}/key", f"{KEY}\n", 0o600)
    sandbox.secret(KEY)
    sandbox.write(f"{FOLDER}/credentials", "# ours\nRESTIC_REST_USERNAME=web1\nRESTIC_REST_PASSWORD=hush-hush\n", 0o600)
    sandbox.mkdir("/var/lib/corvane")
    sandbox.mkdir(f"{AUTO}/{BACKUP}/accounts")
    sandbox.write(f"{AUTO}/{BACKUP}/manifest.json", json.dumps({"name": BACKUP, "errors": []}))
    for account in ("alice", "carol"):
        sandbox.mkdir(f"/srv/{account}")
        sandbox.write(f"/srv/{account}/page", account)
        assert sandbox.run("/usr/bin/tar", "-czf", f"{AUTO}/{BACKUP}/accounts/{account}-home.tar.gz", "-C", "/srv", account)[0] == 0
        sandbox.write(f"{AUTO}/{BACKUP}/accounts/{account}-db.dump", account)
    sandbox.answer("gzip", ..., real=True)
    holds(sandbox)
    sandbox.answer("restic", "backup", ..., out=SUMMARY)
    sandbox.forget_calls()
    return sandbox


def holds(sandbox, *snapshots):
    sandbox.answer("restic", ..., out="")
    sandbox.answer("restic", *SNAPSHOTS, out=json.dumps(snapshots))
    sandbox.answer("restic", "backup", ..., out=SUMMARY)


def restics(sandbox):
    return [call.argv[1:] for call in sandbox.calls() if call.name == "restic"]


def test_a_run_copies_each_home_as_a_stream_and_the_rest_as_it_is(server):
    code, out, err = corvctl(server, "offsite", "run")
    assert (code, err) == (0, "")
    assert out.splitlines()[:-1] == [
        f"copying the backup {BACKUP} to rest:https://backup.example:8000/web1/",
        "  databases, settings, state: 2.0 KiB new",
        "  alice: 10.0 KiB, 2.0 KiB of it new",
        "  carol: 10.0 KiB, 2.0 KiB of it new"]
    assert out.splitlines()[-1].startswith(f"the backup {BACKUP} is off-site: 2 homes, 20.0 KiB, 6.0 KiB of it new, in ")
    keep = ["--keep-daily", "14", "--keep-weekly", "8", "--keep-monthly", "12"]
    forget = ["forget", "--quiet", "--host", "sandbox", "--tag"]
    assert restics(server) == [
        ["unlock", "--quiet"],
        SNAPSHOTS,
        [*MADE, "rest", "--tag", BACKUP, "--exclude", "*-home.tar.gz", "--", f"{AUTO}/{BACKUP}"],
        [*HOME, "--stdin", "--stdin-filename", "alice-home.tar"],
        [*HOME, "--stdin", "--stdin-filename", "carol-home.tar"],
        [*forget, "corv,home", "--group-by", "host,paths", *keep],
        SNAPSHOTS,
        [*forget, "corv,rest", "--group-by", "host", *keep],
        [*forget, "corv,deleted", "--group-by", "host", *keep],
        ["prune", "--quiet"]]
    streams = [call.stdin for call in server.calls() if call.name == "restic" and "--stdin" in call.argv]
    assert [b"alice/page" in stream for stream in streams] == [True, False]
    assert [len(stream) % 10240 for stream in streams] == [0, 0]


def forgotten(server, tag):
    return next((argv for argv in restics(server) if argv[0] == "forget" and f"corv,{tag}" in argv), None)


def test_the_databases_of_an_account_that_is_gone_stay_with_its_newest_home(server):
    early, late = "2025-01-04_031500", "2025-01-05_031500"
    holds(server, snapshot("/gone-home.tar", "home", backup=early), snapshot(AUTO, "rest", backup=early),
          snapshot("/gone-home.tar", "home", backup=late), snapshot("/old-home.tar", "home", backup=late, server="web9"),
          snapshot(AUTO, "rest", backup=late, server="web9"), snapshot("/alice-home.tar", "home"), snapshot(AUTO, "rest"))
    assert corvctl(server, "offsite", "run")[0] == 0
    assert forgotten(server, "rest")[-4:] == ["--keep-tag", early, "--keep-tag", BACKUP]
    assert "--keep-tag" not in forgotten(server, "home") + forgotten(server, "deleted")


def test_no_databases_are_forgotten_while_nobody_knows_which_are_needed(server):
    server.answer("restic", *SNAPSHOTS, shell="[ -e /tmp/asked ] && { echo 'Fatal: cut off' >&2; exit 1; }; touch /tmp/asked; echo '[]'")
    code, _, err = corvctl(server, "offsite", "run")
    assert code == 1
    assert err.startswith("corvctl: not all is off-site: forgetting: restic: ") and "Fatal: cut off\n" in err
    assert forgotten(server, "home") and not forgotten(server, "rest")


def test_secrets_are_in_the_environment_and_nowhere_else(server):
    assert corvctl(server, "offsite", "run")[0] == 0
    for call in server.calls():
        if call.name != "restic":
            continue
        assert call.env["RESTIC_REPOSITORY"] == "rest:https://web1:hush-hush@backup.example:8000/web1/"
        assert call.env["RESTIC_PASSWORD_FILE"] == f"{FOLDER}/key"
        assert "hush-hush" not in " ".join(call.argv)
    assert KEY not in str([call.env for call in server.calls()])


def test_what_is_there_is_not_copied_again(server):
    holds(server, snapshot("/alice-home.tar", "home"), snapshot(f"{AUTO}/{BACKUP}", "rest"),
          snapshot("/carol-home.tar", "home", server="web9"))
    assert corvctl(server, "offsite", "run")[0] == 0
    assert [argv[-1] for argv in restics(server) if argv[0] == "backup"] == ["carol-home.tar"]


def test_what_is_damaged_is_told_and_the_others_follow(server):
    archive = server.path(f"{AUTO}/{BACKUP}/accounts/alice-home.tar.gz")
    archive.write_bytes(archive.read_bytes()[:-20])
    code, out, err = corvctl(server, "offsite", "run")
    assert code == 1
    assert "  ! alice: gzip failed: gzip: " in out
    assert err.startswith("corvctl: not all is off-site: alice: gzip failed: gzip: ")
    assert "  carol: 10.0 KiB" in out
    kept = json.loads(server.read("/var/lib/corvane/offsite/state.json"))
    assert kept["copied"] == "" and len(kept["problems"]) == 1


def test_a_home_that_the_backup_cut_off_is_marked(server):
    server.write(f"{AUTO}/{BACKUP}/manifest.json", json.dumps({"errors": ["alice files: tar: took too long"]}))
    code, out, _ = corvctl(server, "offsite", "run")
    assert code == 0
    assert "  alice: 10.0 KiB, 2.0 KiB of it new; the backup could not save it whole\n" in out
    assert [*HOME, "--tag", "incomplete", "--stdin", "--stdin-filename", "alice-home.tar"] in restics(server)
    assert [*HOME, "--stdin", "--stdin-filename", "carol-home.tar"] in restics(server)


def test_a_home_whose_database_was_not_saved_is_marked(server):
    server.write(f"{AUTO}/{BACKUP}/manifest.json", json.dumps({"errors": ["alice database: pg_dump failed: gone"]}))
    assert corvctl(server, "offsite", "run")[0] == 0
    assert [*HOME, "--tag", "no-database", "--stdin", "--stdin-filename", "alice-home.tar"] in restics(server)
    assert [*HOME, "--stdin", "--stdin-filename", "carol-home.tar"] in restics(server)


def test_nothing_is_forgotten_where_the_place_refuses_to(server):
    server.settings("[offsite]\nrepository=\"ssh://vault@backup.example\"\nappend_only=true\n")
    assert corvctl(server, "offsite", "run")[0] == 0
    for argv in restics(server):
        assert argv[0] == "-o" and argv[1].startswith("rclone.program=ssh -F none -a -x -i /etc/corvane/offsite/ssh_key ")
        assert argv[1].endswith(" -l vault backup.example")
        assert argv[2] in ("unlock", "snapshots", "backup")


def test_lists_the_homes_that_are_there(server):
    holds(server, snapshot("/alice-home.tar", "home"), snapshot("/bob-home.tar", "home", "no-database"),
          snapshot("/carol-home.tar", "home", "incomplete", server="web9"),
          snapshot("/etc", "other"), snapshot(f"{AUTO}/{BACKUP}", "rest"))
    assert corvctl(server, "offsite", "list") == (
        0, "ACCOUNT  BACKUP             SERVER   HOME       DATABASE\n"
        f"alice    {BACKUP}  sandbox  whole      yes\n"
        f"bob      {BACKUP}  sandbox  whole      no\n"
        f"carol    {BACKUP}  web9     not whole  no\n", "")
    assert corvctl(server, "--plain", "offsite", "list", "carol") == (0, f"carol\t{BACKUP}\tweb9\tnot whole\tno\n", "")
    assert json.loads(corvctl(server, "--json", "offsite", "list", "alice")[1]) == {
        "homes": [{"backup": BACKUP, "server": "sandbox", "username": "alice", "whole": True, "database": True}], "ok": True}


def test_an_account_of_two_servers_is_not_guessed(server):
    holds(server, snapshot("/alice-home.tar", "home"), snapshot("/alice-home.tar", "home", server="web9"))
    assert corvctl(server, "offsite", "fetch", "alice") == (
        1, "", "corvctl: several servers have an account alice: sandbox, web9\n  --server SERVER says which one is meant\n")
    assert corvctl(server, "offsite", "fetch", "bob") == (
        1, "", "corvctl: nothing of bob is there\n  corvctl offsite list shows what is\n")


def test_what_cannot_be_fetched_whole_is_not_kept(server):
    holds(server, snapshot("/alice-home.tar", "home"))
    server.answer("restic", "dump", ..., out="not a tar")
    code, out, err = corvctl(server, "offsite", "fetch", "alice", "--to", "/root/back")
    assert (code, out, err.splitlines()[0]) == (
        1, "", f"corvctl: alice of {BACKUP} could not be fetched: the archive has no end, it was cut off")
    assert not server.exists("/root/back") and not server.exists("/root/.back.partial")
    server.answer("restic", "dump", ..., exit=1, err="Fatal: pack is damaged\n")
    assert "restic failed: Fatal: pack is damaged" in corvctl(server, "offsite", "fetch", "alice", "--to", "/root/back")[2]


def gives(server, *paths, states=""):
    """The place has alice's home of the backup, and these files of the rest of it."""
    base = f"{AUTO}/{BACKUP}"
    server.allows_loose_calls("pg_restore")
    holds(server, snapshot("/alice-home.tar", "home"), snapshot(base, "rest", id="6" * 64))
    server.write("/tmp/states", states)
    server.answer("restic", "ls", ..., out="".join(
        json.dumps({"struct_type": "node", "type": "file", "path": f"{base}{path}"}) + "\n" for path in paths))
    server.answer("restic", "dump", ..., shell=f"""
        case "$5" in
        /alice-home.tar) gzip -dc {base}/accounts/alice-home.tar.gz ;;
        */alice-db.dump) echo dump ;;
        */accounts.state) cat /tmp/states ;;
        esac""")


ALL = ("/accounts/alice-db.dump", "/accounts.state")
OTHERS = '{"username":"carol","shadow":"$y$carol"}\n'
OWN = '{"username":"alice","shadow":"$y$alice","new":1}\n'


def test_the_state_that_is_fetched_is_of_that_account_alone(server):
    gives(server, *ALL, states=f"{OTHERS}{OWN}no line\n")
    code, out, err = corvctl(server, "offsite", "fetch", "alice", "--to", "/root/back")
    assert (code, err) == (0, "")
    assert out.endswith("It was read through and is whole. To have the account back:\n"
                        "  corvctl account restore alice --from /root/back\n")
    assert server.read("/root/back/accounts.state") == OWN
    assert sorted(path.name for path in server.path("/root/back").iterdir()) == [
        "accounts.state", "alice-db.dump", "alice-home.tar.gz"]
    assert json.loads(corvctl(server, "--json", "offsite", "fetch", "alice", "--to", "/root/again")[1]) == {
        "ok": True, "folder": "/root/again", "backup": BACKUP, "server": "sandbox", "missing": []}


NO_DUMP = f"the backup {BACKUP} has no alice-db.dump"
NO_STATES = f"the backup {BACKUP} has no accounts.state"


@pytest.mark.parametrize("paths, states, missing", [
    (ALL, OTHERS, [f"the backup {BACKUP} has no state of alice"]),
    (ALL[:1], "", [NO_STATES]),
    (ALL[1:], OWN, [NO_DUMP]),
    ((), "", [NO_DUMP, NO_STATES])])
def test_what_is_fetched_without_the_database_or_the_state_is_not_called_whole(server, paths, states, missing):
    gives(server, *paths, states=states)
    told = f"not all of alice was fetched: {'; '.join(missing)}"
    code, out, err = corvctl(server, "offsite", "fetch", "alice", "--to", "/root/back")
    assert (code, err.splitlines()[0]) == (1, f"corvctl: {told}")
    assert err.splitlines()[1] == "  what was fetched lies in /root/back; corvctl offsite list alice shows other backups"
    assert "whole" not in out and server.exists("/root/back/alice-home.tar.gz")
    assert not server.exists("/root/back/accounts.state") or server.read("/root/back/accounts.state") == OWN
    code, out, err = corvctl(server, "--json", "offsite", "fetch", "alice", "--to", "/root/again")
    assert (code, err.splitlines()[0], json.loads(out)) == (1, f"corvctl: {told}", {
        "ok": False, "error": told, "folder": "/root/again", "backup": BACKUP, "server": "sandbox", "missing": missing})


def test_a_newer_night_without_the_database_is_passed_over_and_named(server):
    gives(server, *ALL, states=OWN)
    late = "2026-01-06_031500"
    server.answer("restic", *SNAPSHOTS, out=json.dumps([
        snapshot("/alice-home.tar", "home"), snapshot(f"{AUTO}/{BACKUP}", "rest", id="6" * 64), snapshot("/alice-home.tar", "home", backup=late)]))
    told = f"the newer backup {late} is passed over, as it does not have the database"
    code, out, err = corvctl(server, "offsite", "fetch", "alice", "--to", "/root/back")
    assert (code, err) == (0, f"corvctl: {told}\n")
    assert f"Backup  {BACKUP}\n" in out
    reply = json.loads(corvctl(server, "--json", "offsite", "fetch", "alice", "--to", "/root/again")[1])
    assert (reply["ok"], reply["backup"], reply["passedOver"]) == (True, BACKUP, told)
    code, _, err = corvctl(server, "offsite", "fetch", "alice", late, "--to", "/root/late")
    assert (code, err.splitlines()[0]) == (
        1, f"corvctl: not all of alice was fetched: the backup {late} has no alice-db.dump; the backup {late} has no accounts.state")
    assert corvctl(server, "--json", "offsite", "drill", "alice")[2].startswith(f"corvctl: {told}\n")


def test_a_drill_fails_for_what_is_not_there_whatever_becomes_of_the_rest(server):
    """The account is made and taken away again here; its site, of a web server that is none, does not answer."""
    gives(server, ALL[1], states=OWN)
    code, out, err = corvctl(server, "--json", "offsite", "drill", "alice")
    server.took("hosting.create", {"ok": True})
    server.took("hosting.delete", {"ok": True})
    problem = f"{NO_DUMP}; its site does not answer: Connection refused"
    told = f"the drill with alice failed: {problem}"
    assert (code, json.loads(out), err) == (1, {"ok": False, "error": told}, f"corvctl: {told}\n")
    assert json.loads(server.read("/var/lib/corvane/offsite/state.json"))["drillProblem"] == problem


def test_the_parts_are_checked_in_turn(server):
    for part in (1, 2):
        assert corvctl(server, "offsite", "check") == (0, f"part {part} of 30 of the data was read, and is whole\n", "")
        assert restics(server)[-1] == ["check", "--quiet", f"--read-data-subset={part}/30"]
    server.answer("restic", "check", ..., exit=1, err="pack 17 does not match\nFatal: repository contains errors\n")
    code, out, err = corvctl(server, "offsite", "check")
    assert (code, out, err.splitlines()[0]) == (
        1, "", "corvctl: restic: pack 17 does not match; Fatal: repository contains errors")
    assert "part 3 of 30" in corvctl(server, "offsite", "status")[1]


DAMAGED = {"exit": 1, "err": "pack 17 does not match\n"}


def read_part(server, part):
    """Has the day's check run, which reads this part; gives its exit code and what is kept as wrong after it."""
    server.forget_calls()
    code = corvctl(server, "offsite", "check")[0]
    assert [argv for argv in restics(server) if argv[0] == "check"] == [["check", "--quiet", f"--read-data-subset={part}/30"]]
    return code, json.loads(server.read("/var/lib/corvane/offsite/state.json"))["checkProblem"]


def test_a_part_that_is_damaged_is_read_each_day_until_it_is_well(server):
    assert [read_part(server, part) for part in (1, 2)] == [(0, "")] * 2
    server.answer("restic", "check", ..., **DAMAGED)
    assert [read_part(server, 3) for _ in range(3)] == [(1, "restic: pack 17 does not match")] * 3
    server.answer("restic", "check", ..., out="")
    assert [read_part(server, part) for part in (3, 4)] == [(0, "")] * 2


def test_what_a_check_of_everything_finds_stands_until_all_has_been_read(server):
    assert read_part(server, 1) == (0, "")
    server.answer("restic", "check", ..., **DAMAGED)
    assert corvctl(server, "offsite", "check", "--all")[0] == 1
    server.answer("restic", "check", ..., out="")
    days = [read_part(server, (1 + day) % 30 + 1) for day in range(30)]
    assert days == [(0, "restic: pack 17 does not match")] * 29 + [(0, "")]
    server.answer("restic", "check", ..., **DAMAGED)
    assert corvctl(server, "offsite", "check", "--all")[0] == 1
    server.answer("restic", "check", ..., out="")
    assert corvctl(server, "offsite", "check", "--all")[0] == 0
    assert read_part(server, 2) == (0, "")


FORGETS = "the place no longer refuses to forget: a break-in here can take away all backups"


def test_a_place_that_begins_to_forget_is_told_until_it_refuses_again(server):
    server.settings("[offsite]\nrepository=\"rest:https://backup.example:8000/web1/\"\nappend_only=true\n")
    probe = snapshot("/probe", "probe", backup="probe")
    server.answer("restic", *SNAPSHOTS, out=json.dumps([probe]))
    server.answer("restic", "forget", ..., exit=1, err="403 Forbidden\n")
    assert read_part(server, 1) == (0, "")
    server.answer("restic", "check", ..., **DAMAGED)
    assert read_part(server, 2) == (1, "restic: pack 17 does not match")
    # What is wrong with a part already does not hide it.
    server.answer("restic", "forget", ..., shell="touch /root/forgot")
    server.answer("restic", *SNAPSHOTS, shell=f"[ -e /root/forgot ] && echo '[]' || echo '{json.dumps([probe])}'")
    assert read_part(server, 2) == (1, f"restic: pack 17 does not match; {FORGETS}")
    for _ in range(2):
        server.path("/root/forgot").unlink(missing_ok=True)
        server.answer("restic", "check", ..., out="")
        assert read_part(server, 2) == (1, FORGETS)
    server.answer("restic", "forget", ..., exit=1, err="403 Forbidden\n")
    server.path("/root/forgot").unlink()
    assert [read_part(server, part) for part in (2, 3)] == [(0, "")] * 2


@pytest.mark.parametrize("file, mode", [("key", 0o640), ("key", 0o604), ("credentials", 0o644)])
def test_a_secret_that_others_can_read_is_refused(server, file, mode):
    server.path(f"{FOLDER}/{file}").chmod(mode)
    code, _, err = corvctl(server, "offsite", "run")
    assert (code, err) == (1, f"corvctl: {FOLDER}/{file} is not root's alone: chown root {FOLDER}/{file}; chmod 600 {FOLDER}/{file}\n")
    assert restics(server) == []


def test_a_rule_that_is_none_is_refused(server):
    server.settings("[offsite]\nrepository=/srv/x\nretention=--keep-daily 3 --password-command reboot\n")
    code, _, err = corvctl(server, "offsite", "run")
    assert (code, err.splitlines()[0]) == (
        1, "corvctl: the setting retention has '--password-command reboot', which is no rule of restic's for what to keep")
    assert restics(server) == []


def test_a_password_in_the_name_of_the_place_is_refused(server):
    assert corvctl(server, "offsite", "setup", "rest:https://me:word@host/") == (
        2, "", "corvctl: it has a password in it, which belongs into /etc/corvane/offsite/credentials\n"
        "  corvctl help offsite setup shows examples\n")


def test_without_a_place_every_command_says_how_to_have_one(sandbox):
    for command in (["run"], ["list"], ["check"], ["fetch", "alice"], ["drill"], ["restic", "snapshots"]):
        assert corvctl(sandbox, "offsite", *command) == (
            1, "", "corvctl: no off-site place is set up\n  corvctl offsite setup REPOSITORY sets one up\n"), command
    assert corvctl(sandbox, "offsite", "status") == (
        1, "", "corvctl: backups lie on this server alone: no off-site place is set up\n"
        "  corvctl offsite setup REPOSITORY sets one up\n")


def test_it_is_done_on_the_server_itself(sandbox):
    assert corvctl(sandbox, "-H", "web9", "offsite", "run") == (
        2, "", "corvctl: what is off-site is worked with on the server itself, not from here\n  ssh web9 corvctl offsite run ...\n")
    assert corvctl(sandbox, "-n", "offsite", "run") == (
        2, "", "corvctl: nothing is asked of the agent for that: this server copies its backups itself\n")
    assert corvctl(sandbox, "backup", "mounted") == (0, "", "")


PLACE = "rest:https://backup.example:8000/web1/"
# A place of one file, which is its key; another file keeps it from being written to.
RESTIC = f"""
case "$1" in
cat)
    [ -e /tmp/place ] && cmp -s "$RESTIC_PASSWORD_FILE" /tmp/place && exit 0
    echo 'Fatal: wrong password or no key found' >&2; exit 1 ;;
init)
    [ -e /tmp/place ] && {{ echo 'Fatal: config file already exists' >&2; exit 1; }}
    cp "$RESTIC_PASSWORD_FILE" /tmp/place ;;
backup)
    [ -e /tmp/full ] && {{ echo 'Fatal: no space left' >&2; exit 1; }}
    cat >/tmp/probe ;;
snapshots) echo '{json.dumps([snapshot("/probe", "probe")])}' ;;
dump) cat /tmp/probe ;;
forget) echo 'Fatal: 403 Forbidden' >&2; exit 1 ;;
esac
"""


@pytest.fixture
def fresh(sandbox):
    """A sandbox without an off-site place, and restic with an empty one."""
    sandbox.settings("")
    sandbox.mkdir("/var/lib/corvane")
    sandbox.answer("restic", ..., shell=RESTIC)
    return sandbox


def told_key(out):
    return next((line.strip() for line in out.splitlines() if line.startswith("    ")), None)


def test_a_setup_that_ended_before_its_end_tells_the_key_the_next_time(fresh):
    fresh.write("/tmp/full", "")
    code, out, err = corvctl(fresh, "offsite", "setup", PLACE)
    assert (code, out) == (1, "")
    assert err.startswith("corvctl: nothing can be written there: restic failed: ")
    assert err.endswith("Fatal: no space left\n  nothing is copied there yet; put it right and run this again\n")
    key = fresh.read(f"{FOLDER}/key").strip()
    assert fresh.read("/tmp/place") == f"{key}\n"
    fresh.path("/tmp/full").unlink()
    fresh.secret(key)
    code, out, err = corvctl(fresh, "offsite", "setup", PLACE)
    assert (code, err, told_key(out)) == (0, "", key)
    assert f'repository="{PLACE}"' in fresh.read("/etc/corvane/corvane.ini")
    # Whoever has been told it, and has the place in the settings, is not shown it at each look.
    code, out, err = corvctl(fresh, "offsite", "setup", PLACE)
    assert (code, err, told_key(out)) == (0, "", None)
    assert "key" not in json.loads(corvctl(fresh, "--json", "offsite", "setup", PLACE)[1])


def test_the_key_in_force_outlives_one_that_does_not_fit(fresh):
    fresh.write(f"{FOLDER}/key", f"{KEY}\n", 0o600)
    fresh.secret(KEY)
    fresh.write("/tmp/place", "another\n")
    for given in ("wrong\n", "another\n"):
        fresh.write("/root/given", given, 0o600)
        fresh.write("/tmp/full", "")
        code, out, _ = corvctl(fresh, "offsite", "setup", PLACE, "--key-file", "/root/given")
        assert (code, out) == (1, "")
        assert fresh.read(f"{FOLDER}/key") == f"{KEY}\n"
        assert sorted(fresh.path(FOLDER).iterdir()) == [fresh.path(f"{FOLDER}/key")]
    fresh.path("/tmp/full").unlink()
    code, out, err = corvctl(fresh, "offsite", "setup", PLACE, "--key-file", "/root/given")
    assert (code, err, told_key(out)) == (0, "", None)
    assert fresh.read(f"{FOLDER}/key") == "another\n"
    assert sorted(fresh.path(FOLDER).iterdir()) == [fresh.path(f"{FOLDER}/key")]
