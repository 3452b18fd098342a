#include "services/program/terms_service.h"

namespace pellinor::services {

std::string_view TermsOfUse() {
  static constexpr std::string_view kText = R"md(# Terms of Use

These terms are between you and the makers of Pellinor ("we"). By choosing
"Agree" you accept them. If you do not agree, choose "Decline" and Pellinor
will close without touching your files.

## The software is provided as is

Pellinor is provided "as is" and "as available", without warranty of any kind,
express or implied, including the implied warranties of merchantability,
fitness for a particular purpose and non-infringement. We do not promise that
it will be free of errors, that it will run without interruption, or that
every summary, transcript or piece of recognised text it produces will be
correct. Read what it writes before you rely on it.

## Limits on liability

To the extent the law allows, we are not liable for any indirect, incidental,
special, consequential or exemplary damages, or for any loss of data, profit,
revenue or goodwill, arising from your use of Pellinor or from your inability
to use it, even if we were told such damages were possible. Where the law does
not allow such a limit, our liability is limited to the smallest amount the
law permits.

## Your notes are yours to look after

Your notes, pictures, recordings and transcripts live in the folder you choose,
on your computer. Pellinor reads and writes them there. You remain responsible
for keeping copies of what matters to you: use a backup, and check that it
works. Pellinor moves, renames and rewrites notes when you ask it to, and an
assistant you connect to it can do so under the guards it enforces; mistakes
in either are possible.

## Recording and consent are your responsibility

Pellinor can capture your screen, record the sound of a meeting and your
microphone, and take photos from your phone. Many places require the consent
of everyone in a conversation before it is recorded, and many workplaces have
rules about capturing shared screens. You are responsible for knowing and
following the rules that apply to you, and for asking the people you record.

## Where your data goes

Recognising text, transcribing speech and writing summaries run on this
computer. Pellinor downloads its language and speech models from their public
publishers. Phone photos travel through our capture relay sealed with a key
that only your computer and your phone hold. If you send a support bundle, it
goes to us, sealed, and contains what the support dialog lists. Usage
statistics are counts without the content of your notes, and you can switch
them off.

## Software in progress

Pellinor is being built and changes often. Features may change or disappear,
and files written by one version may be read differently by a later one. We
may stop offering updates at any time.

## Other people's software

Pellinor includes and downloads software and models made by others, each under
its own licence; Help ▸ Acknowledgements lists them and reproduces their
licences. Those licences, not these terms, govern those components.

## These terms

We may update these terms; when we do, Pellinor asks you to accept them again
before it goes on. These terms are governed by the law of the place where the
makers of Pellinor are established, without regard to its conflict-of-law
rules. If any part of these terms is found unenforceable, the rest remains in
effect.
)md";
  return kText;
}

}  // namespace pellinor::services
