// A fleet service on loopback under the Engine URL, with scripted answers, for the
// scenarios that need This device; and whether this build has the fleet commands at all.
import { execFileSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { type IncomingMessage, type ServerResponse, createServer } from 'node:http';
import { join } from 'node:path';
import { BIN_DIR } from './agent';

export function fleetCommandsBuilt(): boolean {
  const home = mkdtempSync(join(process.env.KV_E2E_WORK ?? '/tmp', 'probe-'));
  try {
    execFileSync(join(BIN_DIR, 'quessel-invoke'), ['this_device'], { env: { ...process.env, HOME: home }, stdio: 'pipe' });
    return true;
  } catch (e) {
    const out = e as { stdout?: Buffer; stderr?: Buffer };
    return !`${out.stdout ?? ''}${out.stderr ?? ''}`.includes('is not available yet');
  }
}

// The fleet service under the Engine URL: scripted answers, requests recorded.
export class Fleet {
  readonly requests: string[] = [];
  devices: { status: number; body?: unknown } = { status: 200 };
  revoke = 204;
  linked = true;
  private server = createServer((req, res) => this.answer(req, res));
  port = 0;

  async start(): Promise<this> {
    await new Promise<void>((r) => this.server.listen(0, '127.0.0.1', r));
    this.port = (this.server.address() as { port: number }).port;
    return this;
  }

  get url(): string {
    return `http://127.0.0.1:${this.port}/api/v1`;
  }

  private answer(req: IncomingMessage, res: ServerResponse): void {
    const key = req.headers['x-api-key'];
    this.requests.push(`${req.method} ${req.url} ${key}`);
    const json = (status: number, body?: unknown) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(body === undefined ? '' : JSON.stringify(body));
    };
    if (req.method === 'GET' && req.url === '/api/v1/fleet/identity') {
      return json(200, {
        device_id: 'd-1',
        organization_id: 'o-1',
        organization_name: 'Acme',
        identity_verified: this.linked,
        account_email: 'ana@acme.example',
        account_name: 'Ana',
      });
    }
    if (req.method === 'GET' && req.url === '/api/v1/fleet/devices') {
      return json(
        this.devices.status,
        this.devices.body ?? {
          devices: [
            { id: 'other', name: 'someone-else', platform: 'windows' },
            { id: 'd-1', name: 'build-box', platform: 'linux', last_seen_at: new Date().toISOString(), end_user_id: 'ana' },
          ],
        },
      );
    }
    if (req.method === 'DELETE' && req.url === '/api/v1/fleet/devices/self') return json(this.revoke);
    json(404, {});
  }

  close(): Promise<void> {
    return new Promise((r) => this.server.close(() => r()));
  }
}
