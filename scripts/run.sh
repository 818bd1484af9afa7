#!/usr/bin/env bash
# Installs what is missing, builds, prepares what the server needs on this machine, and starts
# the server in the foreground on port 81. Run as root on Debian 12.
#   - the system MariaDB is started when it is not running, and database `test` with account
#     `test` (password VARDEX_DB_PASSWORD, default zorp8) is created when missing;
#   - when the key file (VARDEX_KEY_FILE, default ./tarkun.ini) does not exist, one is written
#     with the directory domain "vardex" (the server adds its key pair at first start);
#   - when /etc/pam.d/vardex does not exist, a PAM service that checks local Unix accounts
#     (pam_unix) is installed under that name. An existing file is never changed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

password=${VARDEX_DB_PASSWORD:-zorp8}
db_name=${VARDEX_DB_NAME:-test}
db_user=${VARDEX_DB_USER:-test}
key_file=${VARDEX_KEY_FILE:-tarkun.ini}

# The system MariaDB: started through the service manager when there is one, else directly.
if ! mariadb-admin ping >/dev/null 2>&1; then
  echo "Starting the system MariaDB"
  if command -v systemctl >/dev/null 2>&1 && systemctl start mariadb 2>/dev/null; then :
  elif service mariadb start >/dev/null 2>&1; then :
  else
    install -d -o mysql -g mysql /run/mysqld
    (mysqld_safe >/dev/null 2>&1 &)
  fi
  for _ in $(seq 1 60); do mariadb-admin ping >/dev/null 2>&1 && break; sleep 1; done
  mariadb-admin ping >/dev/null 2>&1 || { echo "MariaDB did not start" >&2; exit 1; }
fi

# Names are checked before they reach SQL; the password goes in as a quoted literal.
[[ "$db_name" =~ ^[A-Za-z0-9_]+$ && "$db_user" =~ ^[A-Za-z0-9_]+$ ]] \
  || { echo "VARDEX_DB_NAME and VARDEX_DB_USER must be plain names" >&2; exit 1; }
sql_password=${password//\\/\\\\}
sql_password=${sql_password//\'/\\\'}
mariadb --protocol=socket -uroot <<SQL
CREATE DATABASE IF NOT EXISTS \`$db_name\` CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS '$db_user'@'localhost' IDENTIFIED BY '$sql_password';
CREATE USER IF NOT EXISTS '$db_user'@'127.0.0.1' IDENTIFIED BY '$sql_password';
GRANT ALL PRIVILEGES ON \`$db_name\`.* TO '$db_user'@'localhost';
GRANT ALL PRIVILEGES ON \`$db_name\`.* TO '$db_user'@'127.0.0.1';
SQL

if [[ ! -e "$key_file" ]]; then
  echo "Writing $key_file with the directory domain \"vardex\""
  (umask 077 && printf '[server]\ndomain=vardex\n' > "$key_file")
fi

if [[ ! -e /etc/pam.d/vardex ]]; then
  echo "Installing the PAM service /etc/pam.d/vardex (local Unix accounts)"
  printf '# vardex3 directory logon: local Unix accounts\nauth required pam_unix.so\naccount required pam_unix.so\n' \
    > /etc/pam.d/vardex
  chmod 0644 /etc/pam.d/vardex
fi

exec build/vardex3
