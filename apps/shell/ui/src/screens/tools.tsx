// AI Tools: the catalogue's tools with their event counts and a switch each that puts
// the tool in or out of monitoring. The list and the flags are the agent's; the screen
// loads them when it is created and again after every change (not on the poll), and
// runs one change at a time.
import { useEffect, useRef, useState } from 'preact/hooks';
import { listTools, setToolMonitored } from '../commands';
import { MACHINE, plural } from '../display';
import { AiBadge, ErrorBanner, Footer, Icon, ScreenHeader, Switch } from '../ui';
import type { Tool } from '../types';
import { errorText, useMounted } from './screen-util';

function toolSub(t: Tool): string {
  const count = t.events > 0 ? `${t.events} ${plural(t.events, 'event', 'events')}` : 'No activity';
  const tail = t.org_locked ? ' · Managed by your organization' : !t.monitored ? ' · Not monitored' : '';
  return count + tail;
}

// `locked`: the snapshot says the agent is out of date, so it takes no changes.
export function Tools({ locked }: { locked: boolean }) {
  const [tools, setTools] = useState<Tool[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const running = useRef<string | null>(null);
  const mounted = useMounted();

  const load = async () => {
    try {
      const list = await listTools();
      if (mounted.current) setTools(list);
    } catch (e) {
      if (mounted.current) setError(errorText(e));
    }
  };

  useEffect(() => {
    void load();
  }, []);

  const change = async (t: Tool) => {
    if (t.org_locked || locked || running.current !== null) return;
    const monitored = !t.monitored;
    running.current = t.name;
    setError(null);
    setTools((list) => list?.map((x) => (x.name === t.name ? { ...x, monitored } : x)) ?? list);
    try {
      await setToolMonitored({ name: t.name, monitored });
    } catch (e) {
      if (mounted.current) setError(errorText(e));
    }
    // Also after a refusal: the reload puts back the flags the agent holds.
    await load();
    running.current = null;
  };

  const monitoredCount = tools?.filter((t) => t.monitored).length ?? 0;
  return (
    <>
      <ScreenHeader
        title="Connected AI tools"
        sub={tools ? `${monitoredCount} of ${tools.length} monitored` : 'Loading…'}
      />
      <p class="kt-intro">
        {`Monitored tools are scanned before data leaves this ${MACHINE}. Turned-off tools are left alone.`}
      </p>
      {error !== null && <ErrorBanner text={error} onDismiss={() => setError(null)} />}
      <div class="kt-tool-list">
        {tools === null ? (
          <div class="kt-loading-list">Loading tools…</div>
        ) : (
          tools.map((t) => (
            <div class="kt-tool-row" key={t.name}>
              <AiBadge app={t.name} size={28} />
              <div class="kt-row-meta">
                <div class="kt-row-title" dir="auto">
                  {t.name}
                </div>
                <div class="kt-row-sub">{toolSub(t)}</div>
              </div>
              <Switch
                on={t.monitored}
                locked={t.org_locked || locked}
                label={`Monitor ${t.name}`}
                onChange={() => void change(t)}
              />
            </div>
          ))
        )}
      </div>
      <Footer split>
        <span class="kt-footer-meta">
          <Icon name="lock" size={11} />
          Off tools are passed through untouched
        </span>
      </Footer>
    </>
  );
}
