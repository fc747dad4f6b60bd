import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { snapshot, states, status } from '../testing/fixtures';
import { renderPage } from '../testing/render';
import { MockBridge } from '../testing/mock-bridge';
import { About } from './about';
import { COPY_RESET_MS, Help } from './help';

afterEach(() => cleanup());

const trusted = { ca_trusted: true, services: [{ service: 'GNOME', covered: true }] };
const untrusted = { ca_trusted: false, services: [{ service: 'GNOME', covered: true }] };

function good(text: string): boolean {
  const row = screen.getByText(text).closest('.kt-status-row')!;
  return row.getAttribute('data-good') === 'true';
}

describe('Help', () => {
  const disclosure = { disclosure: 'masked', deployment: 'cloud', organisation_set: false };

  it('asks for approval and shows the fix while protection is off, whatever the certificate', () => {
    new MockBridge({ disclosure_notice: disclosure });
    const retry = vi.fn();
    render(<Help snapshot={snapshot({ coverage: trusted })} protection={status.off} retrying={false} onRetry={retry} />);
    expect(screen.getByText('HTTPS inspection needs your approval')).toBeTruthy();
    expect(screen.getByText(/^Most AI traffic is encrypted \(HTTPS\)\. To scan it, your system asks you once/)).toBeTruthy();
    expect(good('Protection is off')).toBe(false);
    expect(good('Local certificate is trusted')).toBe(true);
    expect(screen.getByText('How to fix')).toBeTruthy();
    expect(screen.getByText('Re-run setup', { selector: 'b' })).toBeTruthy();
    expect(screen.getByText(/^2\. When your system asks, accept the security warning to/).textContent).toBe(
      '2. When your system asks, accept the security warning to trust the certificate.',
    );
    fireEvent.click(screen.getByRole('button', { name: 'Re-run setup' }));
    expect(retry).toHaveBeenCalledTimes(1);
  });

  it('turns to the success form once protection runs with a trusted certificate', () => {
    new MockBridge({ disclosure_notice: disclosure });
    const { rerender } = render(
      <Help snapshot={snapshot({ coverage: untrusted })} protection={status.on} retrying={true} onRetry={() => {}} />,
    );
    expect((screen.getByRole('button', { name: 'Re-running setup…' }) as HTMLButtonElement).disabled).toBe(true);
    expect(good('Local certificate not trusted')).toBe(false);
    rerender(<Help snapshot={snapshot({ coverage: trusted })} protection={status.on} retrying={false} onRetry={() => {}} />);
    expect(screen.getByText('HTTPS inspection is active')).toBeTruthy();
    expect(good('Protection is running')).toBe(true);
    expect(screen.queryByText('How to fix')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Re-run setup' })).toBeNull();
    expect(screen.getByText(/^The certificate is generated on your PC and never leaves it/)).toBeTruthy();
  });

  it('re-runs setup through the shell: "Re-running setup…" until the change ends, then a toast', async () => {
    const { bridge } = await renderPage(states.needsTrust, { set_protection: null });
    fireEvent.click(within(document.querySelector('.kt-sidebar') as HTMLElement).getByText('Help'));
    const held = bridge.hold('set_protection');
    fireEvent.click(await screen.findByRole('button', { name: 'Re-run setup' }));
    const busy = (await screen.findByRole('button', { name: 'Re-running setup…' })) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    expect(bridge.callsOf('set_protection')).toEqual([{ cmd: 'set_protection', args: { enabled: true } }]);
    held.resolve(null);
    await screen.findByText('Setup re-run');
    expect(screen.getByRole('button', { name: 'Re-run setup' })).toBeTruthy();
  });

  describe('Copy diagnostics', () => {
    let written: string[];
    let clipboardFails: string | null;
    beforeEach(() => {
      vi.useFakeTimers({ shouldAdvanceTime: true });
      written = [];
      clipboardFails = null;
      Object.defineProperty(navigator, 'clipboard', {
        configurable: true,
        value: {
          writeText: async (t: string) => {
            if (clipboardFails) throw new DOMException(clipboardFails, 'NotAllowedError');
            written.push(t);
          },
        },
      });
    });
    afterEach(() => vi.useRealTimers());

    const button = () => screen.getByRole('button', { name: /Copy diagnostics|Copied|Could not read logs/ });

    it('copies the text, says so, and returns to its label 4 s after each outcome', async () => {
      const bridge = new MockBridge({ disclosure_notice: disclosure, copy_diagnostics: 'Kestrelon Vantle 0.8.2\nplatform: linux' });
      render(<Help snapshot={snapshot()} protection={status.on} retrying={false} onRetry={() => {}} />);
      fireEvent.click(button());
      await screen.findByText('Copied — paste it to us');
      expect(written).toEqual(['Kestrelon Vantle 0.8.2\nplatform: linux']);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(2000);
      });
      const second = bridge.hold('copy_diagnostics');
      fireEvent.click(button());
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1000);
      });
      second.resolve('again');
      await act(async () => {
        await vi.advanceTimersByTimeAsync(0);
      });
      expect(written).toHaveLength(2);
      // The first outcome's reset comes 4 s after it, although the second came later.
      await act(async () => {
        await vi.advanceTimersByTimeAsync(COPY_RESET_MS - 3000 + 50);
      });
      expect(button().textContent).toBe('Copy diagnostics');
    });

    it.each([
      ['the command', 'could not read the log folder'],
      ['the clipboard', 'Clipboard access denied'],
    ])('shows a failure of %s on the button for 4 s', async (what, text) => {
      const bridge = new MockBridge({ disclosure_notice: disclosure, copy_diagnostics: 'log' });
      if (what === 'the command') bridge.fail('copy_diagnostics', text);
      else clipboardFails = text;
      render(<Help snapshot={snapshot()} protection={status.on} retrying={false} onRetry={() => {}} />);
      fireEvent.click(button());
      await screen.findByText(`Could not read logs: ${text}`);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(COPY_RESET_MS + 50);
      });
      expect(button().textContent).toBe('Copy diagnostics');
    });
  });
});

describe('About', () => {
  it('names the version and marks what is covered while the certificate is trusted', () => {
    render(<About snapshot={snapshot({ coverage: trusted, version: '0.8.2' })} onNavigate={() => {}} />);
    expect(screen.getByText('Vantle AI agent · v0.8.2')).toBeTruthy();
    expect(screen.getByText('Certificate trusted')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Troubleshoot' })).toBeNull();
    expect(good('AI traffic from your browser — Chrome, Safari, Edge, …')).toBe(true);
    expect(good('Your phone, tablet, or other computers')).toBe(false);
    expect(good('Your raw prompt text is stored on-device')).toBe(false);
    expect(good('GNOME')).toBe(true);
    expect(document.querySelector('.kt-footer')?.textContent).toBe('Inspected on this device');
  });

  it('offers troubleshooting and names the services not protected', () => {
    const go = vi.fn();
    render(
      <About
        snapshot={snapshot({ coverage: { ca_trusted: false, services: [{ service: 'GNOME', covered: false }, { service: 'WinINET', covered: false }] } })}
        onNavigate={go}
      />,
    );
    expect(screen.getByText('Certificate not trusted')).toBeTruthy();
    expect(good('Supported tools: ChatGPT, Claude, Gemini, Perplexity, DeepSeek, …')).toBe(false);
    expect(good('WinINET')).toBe(false);
    expect(document.querySelector('.kt-footer')?.textContent).toBe('GNOME, WinINET not protected');
    const link = screen.getByRole('button', { name: 'Troubleshoot' });
    expect(link.textContent).toBe('Troubleshoot →');
    fireEvent.keyDown(link, { key: 'Enter' });
    expect(go).toHaveBeenCalledWith('help');
  });

  it('leaves out the network services when there are none', () => {
    render(<About snapshot={snapshot({ coverage: { ca_trusted: true, services: [] } })} onNavigate={() => {}} />);
    expect(screen.queryByText('Network services')).toBeNull();
  });
});
