"""The whole life of an account on a real host, with the clients that its owner and its visitors use."""

import json
import subprocess
from contextlib import contextmanager

import pytest

SITE = "/etc/apache2/sites-available/corv-{}.conf"
VISITS = """\
<?php
$db = new PDO("pgsql:host=127.0.0.1;dbname={name}", "{name}", trim(file_get_contents("/home/{name}/password")));
echo $db->query("SELECT count(*) FROM visits")->fetchColumn();
"""
UNAVAILABLE = "This site is temporarily unavailable."
# What an account leaves behind anywhere but in the archives.
TRACES = r"""
getent passwd "$1"; getent group "$1"; ls -d "/home/$1" "/var/mail/$1"
ls /etc/apache2/sites-*/corv-"$1".conf /etc/php/*/fpm/pool.d/corv-"$1".conf* /run/php/corv-"$1".sock
runuser -u postgres -- psql -qtAX -c "SELECT datname FROM pg_database WHERE datname = '$1'" \
    -c "SELECT rolname FROM pg_roles WHERE rolname = '$1'"
pgrep -u "$1"
true
"""


def done(reply):
    assert reply == {"ok": True}


def sql(host, account, statement):
    return host.sql(statement, database=account.name, role=account.name, password=account.password)


@contextmanager
def connected(host, account):
    """A client of the account's database that stays connected; gives a function that says whether it still is."""
    uri = f"postgresql://{account.name}:{account.password}@127.0.0.1/{account.name}"
    client = host.background(["psql", "-qtAX", uri], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, bufsize=1)

    def alive():
        try:
            client.stdin.write("SELECT 'still here';\n")
        except BrokenPipeError:
            return False
        return client.stdout.readline() == "still here\n"

    try:
        assert alive()
        yield alive
    finally:
        client.kill()
        client.wait()
        client.stdout.close()


@contextmanager
def php_not_installed(host):
    """The host as it is before PHP-FPM is installed, as far as its folders show."""
    folder = host.ok(["sh", "-c", "ls -d /etc/php/*/fpm/pool.d"]).strip()
    host.ok(["mv", folder, folder + ".away"])
    try:
        yield
    finally:
        host.ok(["mv", folder + ".away", folder])


def lay_out(host, account):
    """Fills home and database as an owner does: over SSH and psql."""
    visits = "CREATE TABLE visits (page text); INSERT INTO visits VALUES ('a'), ('b')"
    assert sql(host, account, visits).code == 0
    host.ssh(account, "cat >public_html/visits.php", input=VISITS.format(name=account.name))
    host.ssh(account, "cat >password && chmod 600 password", input=account.password)
    host.ssh(account, "head -c 300000 /dev/urandom >public_html/picture")
    host.ssh(account, "ln -s picture public_html/link; mkfifo tmp/pipe")


def replaces_keys(host, account):
    reply = host.request("hosting.getKeys", username=account.name)
    assert reply == {"ok": True, "keys": account.key.with_suffix(".pub").read_text()}

    new = host.make_key(f"new-{account.name}")
    keys = f"# laptop\n\n{new.public}\n"
    assert host.request("hosting.setKeys", username=account.name, keys=keys) == {"ok": True, "count": 1}
    assert host.request("hosting.getKeys", username=account.name) == {"ok": True, "keys": new.public + "\n"}
    assert host.ssh(account, "id -un").code == 255
    assert host.ssh(account, "id -un", key=new.private).out == account.name + "\n"
    account.key = new.private


def is_read_only_and_writable_again(host, account):
    with connected(host, account) as alive:
        done(host.request("hosting.dbReadOnly", username=account.name, readOnly=True))
        assert not alive()
    with connected(host, account) as alive:
        refused = sql(host, account, "INSERT INTO visits VALUES ('c')")
        assert (refused.code, "read-only transaction" in refused.err) == (1, True)
        assert sql(host, account, "SELECT count(*) FROM visits").out == "2\n"
        done(host.request("hosting.dbReadOnly", username=account.name, readOnly=False))
        assert not alive()
    assert sql(host, account, "INSERT INTO visits VALUES ('c')").code == 0


def gets_a_new_password(host, account):
    old = account.password
    reply = host.request("hosting.resetDbPassword", username=account.name)
    account.password = reply["dbPassword"]
    assert reply == {"ok": True, "dbPassword": account.password}
    refused = host.sql("SELECT 1", database=account.name, role=account.name, password=old)
    assert (refused.code, "password authentication failed" in refused.err) == (2, True)
    assert sql(host, account, "SELECT 1").out == "1\n"
    host.ssh(account, "cat >password", input=account.password)


def is_suspended(host, account, php):
    mark = f"corv-{account.name}"
    host.ok(["systemd-run", "-q", "-u", mark, f"--property=User={account.name}", "sleep", "1000"])
    done(host.request("hosting.suspend", username=account.name))
    assert not host.active(mark)
    for path in ("/", "/picture", "/link", "/visits.php", "/none"):
        page = host.fetch(account.domain, path)
        assert page.status == 503 and UNAVAILABLE in page.body
    assert host.ssh(account, "true").code == 255
    refused = sql(host, account, "SELECT 1")
    assert (refused.code, "not permitted to log in" in refused.err) == (2, True)
    assert host.exists(f"/run/php/corv-{account.name}.sock") is False
    if php:
        assert host.run(["sh", "-c", f"ls /etc/php/*/fpm/pool.d/corv-{account.name}.conf"]).code == 2


def is_resumed(host, account, php):
    done(host.request("hosting.resume", username=account.name))
    assert host.fetch(account.domain).status == 200
    assert host.ssh(account, "id -un").out == account.name + "\n"
    assert sql(host, account, "SELECT count(*) FROM visits").out == "3\n"
    page = host.fetch(account.domain, "/visits.php")
    if php:
        assert (page.status, page.body) == (200, "3")
    else:
        assert page.status == 503 and "FilesMatch" in host.get(SITE.format(account.name))


def is_measured(host, account):
    reply = host.request("hosting.usage")
    size = int(host.ok(["du", "-sb", account.home]).split()[0])
    assert size > 300000
    assert (reply["ok"], reply["usage"][account.name]) == (True, size)


def is_deleted_with_whole_copies(host, account):
    host.ok(["cp", "-a", account.home, f"/root/{account.name}"])
    rows = sql(host, account, "SELECT page FROM visits ORDER BY 1").out
    for confirm in ("", account.name.upper()):
        refused = host.request("hosting.delete", username=account.name, confirm=confirm)
        assert refused == {"ok": False, "error": "type the account name to confirm"}
    reply = host.request("hosting.delete", username=account.name, confirm=account.name)
    base = reply["archive"].removesuffix("-*")
    assert reply == {"ok": True, "archive": base + "-*"}
    assert host.ok(["sh", "-c", TRACES, "sh", account.name]) == ""
    assert host.fetch(account.domain).body != UNAVAILABLE

    assert host.mode("/var/backups/corvane") == "700 root root"
    # What neither archive holds is written down beside them, by the watcher.
    files = [base + "-db.dump", base + "-home.tar.gz", base + "-accounts.state"]
    host.wait_for(lambda: host.exists(files[2]), "the state beside the archives")
    assert sorted(host.ok(["sh", "-c", f"ls {reply['archive']}"]).split()) == sorted(files)
    assert [host.mode(path) for path in files] == ["600 root root"] * 3
    host.ok(["sh", "-c", f"mkdir /root/restored && tar -xzpf {files[1]} -C /root/restored --numeric-owner"])
    # Same names, contents, links, modes and owners; a FIFO has no content that could be compared.
    look = "cd $1 && find . -printf '%p %y %m %U %G %l\\n' | sort && find . -type f -exec sha256sum {} + | sort"
    restored, kept = (host.ok(["sh", "-c", look, "sh", folder])
                      for folder in (f"/root/restored/{account.name}", f"/root/{account.name}"))
    assert restored == kept
    host.ok(["rm", "-r", "/root/restored", f"/root/{account.name}"])

    host.ok(["createdb", "restored"], user="postgres")
    try:
        host.ok(["sh", "-c", f"runuser -u postgres -- pg_restore --no-owner -d restored <{files[0]}"])
        assert host.sql("SELECT page FROM visits ORDER BY 1", database="restored").out == rows == "a\nb\nc\n"
    finally:
        host.ok(["dropdb", "restored"], user="postgres")


@pytest.mark.parametrize("php", [pytest.param(True, id="with_php", marks=pytest.mark.core),
                                 pytest.param(False, id="made_before_php_was_installed")])
def test_the_life_of_an_account(host, php):
    if php:
        account = host.account()
    else:
        with php_not_installed(host):
            account = host.account()
    assert bool(account.php) == php
    first_site = host.get(SITE.format(account.name))

    lay_out(host, account)
    replaces_keys(host, account)
    is_read_only_and_writable_again(host, account)
    gets_a_new_password(host, account)
    is_suspended(host, account, php)
    is_suspended(host, account, php)
    is_resumed(host, account, php)
    if php:
        assert host.get(SITE.format(account.name)) == first_site
    is_measured(host, account)
    is_deleted_with_whole_copies(host, account)


def test_a_site_is_the_same_after_a_suspension_without_php(host):
    with php_not_installed(host):
        account = host.account()
        first_site = host.get(SITE.format(account.name))
        done(host.request("hosting.suspend", username=account.name))
        assert host.fetch(account.domain).status == 503
        done(host.request("hosting.resume", username=account.name))
        assert host.fetch(account.domain).status == 200
        assert host.get(SITE.format(account.name)) == first_site


@pytest.mark.core
def test_a_suspended_account_is_deleted(host, account):
    done(host.request("hosting.suspend", username=account.name))
    assert host.request("hosting.delete", username=account.name, confirm=account.name)["ok"] is True
    assert host.ok(["sh", "-c", TRACES, "sh", account.name]) == ""


def test_the_last_account_comes_back_where_php_has_no_pool_of_its_own(host, account):
    """PHP-FPM ends with its last pool, and the reload that the agent asks for starts nothing."""
    unit, own = f"php{account.php}-fpm", f"/etc/php/{account.php}/fpm/pool.d/www.conf"
    host.put(f"{account.home}/public_html/who.php", "<?php echo 'PHP works';", owner=account.name)
    host.ok(["mv", own, "/root/www.conf"])
    try:
        done(host.request("hosting.suspend", username=account.name))
        host.wait_for(lambda: host.run(["systemctl", "is-failed", "--quiet", unit]).code == 0, "the end of PHP-FPM")
        refused = {"ok": False, "error": f"systemctl failed: {unit}.service is not active, cannot reload."}
        name = host.free_name()
        assert host.request("hosting.create", username=name, domain=f"{name}.example") == refused
        report = json.loads(host.run(["corvctl", "--json", "doctor"]).out)
        found = [finding for check in report["checks"] for finding in check["findings"]
                 if "does not run" in finding["problem"] or "no pool" in finding["problem"]]
        assert [finding["problem"] for finding in found] == [
            f"PHP {account.php} has no pool, so that its FPM cannot start and no account can be made; {own} is to be put back"]
        assert own in host.ok(["dpkg-query", "-W", "-f", "${Conffiles}", unit]), "what the doctor's command brings back"

        assert host.request("hosting.resume", username=account.name) == refused
        host.wait_for(lambda: host.fetch(account.domain, "/who.php").body == "PHP works", "PHP-FPM being started")

        done(host.request("hosting.suspend", username=account.name))
        host.wait_for(lambda: host.run(["systemctl", "is-failed", "--quiet", unit]).code == 0, "the end of PHP-FPM")
        host.ok(["mv", "/root/www.conf", own])
        host.ok(["sh", "-c", found[0]["mend"]])
        done(host.request("hosting.resume", username=account.name))
        host.wait_for(lambda: host.fetch(account.domain, "/who.php").body == "PHP works", "PHP")
    finally:
        host.run(["mv", "/root/www.conf", own])
        host.ok(["sh", "-c", f"systemctl reset-failed {unit}; systemctl restart {unit}"])


def test_a_connected_database_does_not_stop_a_deletion(host, account):
    with connected(host, account) as alive:
        assert host.request("hosting.delete", username=account.name, confirm=account.name)["ok"] is True
        assert not alive()
    assert host.ok(["sh", "-c", TRACES, "sh", account.name]) == ""


def test_nothing_is_deleted_while_the_database_is_down(host, account):
    host.ok(["systemctl", "stop", "postgresql@*", "postgresql"])
    try:
        reply = host.request("hosting.delete", username=account.name, confirm=account.name)
    finally:
        host.ok(["systemctl", "start", "postgresql"])
    start = "could not dump the database, so nothing was deleted: runuser failed: pg_dump: error: connection to server"
    assert (reply["ok"], set(reply)) == (False, {"ok", "error"}) and reply["error"].startswith(start)
    assert host.fetch(account.domain).status == 200
    assert host.ssh(account, "id -un").out == account.name + "\n"
    host.wait_for(lambda: sql(host, account, "SELECT 1").code == 0, "the database being back")
