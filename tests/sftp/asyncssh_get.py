"""Fetches a whole folder with asyncssh's recursive get, links copied as
links (asyncssh reads each link's text), and prints one JSON object.

usage: asyncssh_get.py HOST PORT USER PASSWORD REMOTE LOCAL
"""
import asyncio
import json
import sys
import warnings

warnings.filterwarnings("ignore")

import asyncssh  # noqa: E402


async def main():
    host, port, user, pw, remote, local = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
    try:
        async with asyncssh.connect(host, port, username=user, password=pw, known_hosts=None,
                                    client_keys=None, agent_path=None) as conn:
            async with conn.start_sftp_client() as sftp:
                await sftp.get(remote, local, recurse=True, follow_symlinks=False)
        print(json.dumps({"ok": True}))
    except Exception as e:  # noqa: BLE001 - every failure is a finding
        print(json.dumps({"ok": False, "text": "%s: %s" % (type(e).__name__, e)}))


asyncio.run(main())
