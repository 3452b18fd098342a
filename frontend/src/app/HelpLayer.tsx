// The help dialogs: credits, the update channel, diagnostics, contact,
// privacy, the agents' set-up and the software-update window.
import { useMemo } from 'preact/hooks';
import { VaultService } from '../bridge/api';
import { ChannelDialog } from '../dialogs/ChannelDialog';
import { CreditsDialog } from '../dialogs/CreditsDialog';
import { ContactDialog, DiagnosticsDialog, PrivacyDialog } from '../dialogs/HelpDialogs';
import { McpSetupDialog } from '../dialogs/McpSetupDialog';
import { UpdateDialog } from '../dialogs/UpdateDialog';
import type { PageController } from './controller';
import { copyText, diagnosticsPort, mcpSetup, privacyCalls } from './help';
import { creditsPort } from './setup';
import { useStore } from './useStore';

export function HelpLayer({ c }: { c: PageController }) {
  const v = useStore(c.stores.dialogs, (s) => s.views);
  const termsOpen = useStore(c.stores.dialogs, (s) => s.terms.open);
  const help = useMemo(() => ({ say: c.say, show: (text: string) => c.notices.show(text), openView: c.openView }), [c]);
  const diagPort = useMemo(() => diagnosticsPort(help), [help]);
  const credits = useMemo(() => creditsPort(), []);
  // Help dialogs asked for while the terms gate is up show over it.
  return (
    <div class="help-layer" style={termsOpen ? { '--z-overlay': 'calc(var(--z-terms) + 5)' } : undefined}>
      <CreditsDialog open={!!v.credits} port={credits} onClose={() => c.closeView('credits')} />
      <ChannelDialog open={!!v.channel} info={v.channel ?? null} onChoose={c.setup.chooseChannel} onClose={() => c.closeView('channel')} />
      {v.diagnostics && <DiagnosticsDialog port={diagPort} onClose={() => c.closeView('diagnostics')} />}
      {v.contact && (
        <ContactDialog
          view={v.contact}
          copy={(text, what) => copyText(help, text, what)}
          openLink={async (url) => {
            const link = await VaultService.OpenWebLink(url);
            if (link) window.open(link, '_blank', 'noopener');
          }}
          say={help.show}
          onClose={() => c.closeView('contact')}
        />
      )}
      {v.privacy && (
        <PrivacyDialog state={v.privacy} {...privacyCalls} say={help.show} onClose={() => c.closeView('privacy')} />
      )}
      <McpSetupDialog
        open={!!v.mcpSetup}
        setup={mcpSetup}
        onCopy={(text) => void copyText(help, text)}
        onClose={() => c.closeView('mcpSetup')}
      />
      {v.update && <UpdateDialog view={v.update} onClose={() => c.closeView('update')} />}
    </div>
  );
}
