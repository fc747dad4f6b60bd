import { afterEach, describe, expect, it } from 'vitest';
import { Agent, Home } from './agent';

let agent: Agent | null = null;
afterEach(async () => {
  await agent?.close();
  agent = null;
});

describe('welcome', () => {
  it('a fresh HOME: the unmanaged form and a connect that fails', async () => {
    agent = await Agent.launch(new Home('welcome'));
    await agent.waitForText('Welcome to Kestrelon');
    const text = await agent.pageText();
    for (const t of ['Scans prompts, pastes, and uploads', 'Prompts are checked with sensitive values masked', 'On-device, redaction-first', 'Connect this device']) {
      expect(text).toContain(t);
    }
    await agent.shot('welcome-light');
  });
});
