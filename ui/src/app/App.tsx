// The main window's root view: decides where the user starts, lays out the
// main view (sidebar, content, footer pill, notices) and switches sections.
import { lazy, type ReactNode, Suspense, useEffect, useLayoutEffect, useRef, useState } from "react";

import { ErrorBoundary } from "../components/ErrorBoundary";
import { DropOverlay } from "../features/history/DropOverlay";
import { UsageView } from "../features/home/ActivityView";
import { HomePage } from "../features/home/HomePage";
import { AccountMenu } from "../features/account/AccountMenu";
import { AccountTab } from "../features/account/AccountTab";
import { ImprovementSection } from "../features/account/ImprovementSection";
import { WhatsNewDialog } from "../features/settings/WhatsNewDialog";
import { currentLanguage } from "../lib/i18n";
import { initializeInput } from "../lib/input";
import { isRtl } from "../locales";
import { useNavigation } from "../stores/navigation";
import { installWordsRefresh } from "../stores/cloud";
import { useSettings } from "../stores/settings";
import { FRAME_KEY } from "./firstFrame";
import { Footer } from "./Footer";
import { NoticeList } from "./NoticeList";
import { type Route, takeRouteDecision } from "./route";
import { Sidebar, type SectionId } from "./Sidebar";
import { UpdateControl } from "./UpdateControl";
import { useTranslation } from "react-i18next";

// The views a user does not see when the main view opens (the other
// sections, the first-run, consent, permissions and migration views) come in
// chunks of their own, loaded when first shown, so that the page parses and
// runs less before it is interactive.
type PropsOf<C> = C extends (props: infer P) => ReactNode ? P : never;
const named = <M, K extends keyof M>(load: () => Promise<M>, name: K) =>
  lazy(async () => ({ default: (await load())[name] as (props: PropsOf<M[K]>) => ReactNode }));
const CustomWordsPage = named(() => import("../features/custom-words/CustomWordsPage"), "CustomWordsPage");
const HistoryPage = named(() => import("../features/history/HistoryPage"), "HistoryPage");
const ModelsPage = named(() => import("../features/models/ModelsPage"), "ModelsPage");
const MigrationPage = named(() => import("../features/migration/MigrationPage"), "MigrationPage");
const ReplaceModelView = named(() => import("../features/onboarding/ReplaceModelView"), "ReplaceModelView");
// The first-run, consent and permissions views share one chunk.
const onboarding = () => import("../features/onboarding/OnboardingViews");
const FirstRunFlow = named(onboarding, "FirstRunFlow");
const ConsentPage = named(onboarding, "ConsentPage");
const PermissionsPage = named(onboarding, "PermissionsPage");

// The dialogs load with their first opening.
const SettingsDialog = named(() => import("../features/settings/SettingsDialog"), "SettingsDialog");
const ChangelogDialog = named(() => import("../features/settings/ChangelogDialog"), "ChangelogDialog");

function Section({ id }: { id: SectionId }) {
  switch (id) {
    case "customWords":
      return <CustomWordsPage />;
    case "history":
      return <HistoryPage />;
    case "models":
      return <ModelsPage />;
    default:
      return <HomePage />;
  }
}

export function App() {
  useTranslation();
  const [route, setRoute] = useState<Route | null>(null);
  const [retiredModel, setRetiredModel] = useState<string | null>(null);
  const { section, setSection, settingsRequest, openSettings, closeSettings } = useNavigation();
  const [changelogOpen, setChangelogOpen] = useState(false);
  const inputStarted = useRef(false);
  const content = useRef<HTMLElement>(null);
  const { settings, updateSetting, refreshAudioDevices, refreshOutputDevices } = useSettings();

  const decide = () =>
    void takeRouteDecision().then((d) => {
      setRetiredModel(d.retiredModel);
      setRoute(d.route);
    });

  useEffect(decide, []);

  // Once the route is decided the view replaces the first frame, and the
  // next start draws the frame of the view shown now.
  const rtl = isRtl(currentLanguage());
  useLayoutEffect(() => {
    if (route === null) return;
    document.getElementById("boot")?.remove();
    try {
      localStorage.setItem(FRAME_KEY, route === "done" ? (rtl ? "rtl" : "ltr") : "none");
    } catch {
      // Storage may be unavailable; the next start draws no early frame.
    }
  }, [route, rtl]);
  useEffect(() => installWordsRefresh(), []);

  // Debug mode never survives a page load: the first settings the page
  // reads decide; switching it on later stays on.
  const debugChecked = useRef(false);
  useEffect(() => {
    if (!settings || debugChecked.current) return;
    debugChecked.current = true;
    if (settings.debug_mode === true) void updateSetting("debug_mode", false);
  }, [settings, updateSetting]);

  useEffect(() => {
    if (route !== "done" || inputStarted.current) return;
    inputStarted.current = true;
    void initializeInput();
    void refreshAudioDevices();
    void refreshOutputDevices();
  }, [route, refreshAudioDevices, refreshOutputDevices]);

  useEffect(() => {
    content.current?.scrollTo?.({ top: 0 });
  }, [section]);

  const notices = <NoticeList />;
  const toDone = () => setRoute("done");
  const openHistory = () => setSection("history");
  if (route === null) return notices;

  let view;
  if (route === "flow") view = <FirstRunFlow onComplete={toDone} />;
  else if (route === "consent") view = <ConsentPage onDone={decide} />;
  else if (route === "permissions") view = <PermissionsPage onDone={() => setRoute(retiredModel ? "migration" : "done")} />;
  else if (route === "migration")
    view = retiredModel ? (
      <MigrationPage inUse={retiredModel} onComplete={toDone} onChooseOther={() => setRoute("replaceModel")} />
    ) : null;
  else if (route === "replaceModel") view = <ReplaceModelView onBack={() => setRoute("migration")} onDone={toDone} />;

  if (view !== undefined)
    return (
      <>
        <div className="route-view" data-route={route}>
          <Suspense fallback={null}>{view}</Suspense>
        </div>
        {notices}
      </>
    );

  return (
    <>
      <div className="main-view" dir={isRtl(currentLanguage()) ? "rtl" : "ltr"} data-route="done">
        <Sidebar
          active={section}
          onSelect={setSection}
          foot={<AccountMenu onOpenSettings={openSettings} onOpenChangelog={() => setChangelogOpen(true)} />}
        />
        <main ref={content} className={`content${section === "models" ? " full" : ""}`} data-section={section}>
          <div className="content-column">
            <ErrorBoundary name={section}>
              <Suspense fallback={null}>
                <Section id={section} />
              </Suspense>
            </ErrorBoundary>
          </div>
        </main>
        <Footer onOpenHistory={openHistory} />
        <DropOverlay onDrop={openHistory} />
      </div>
      <ErrorBoundary name="What's New">
        <WhatsNewDialog />
      </ErrorBoundary>
      <Suspense fallback={null}>
        {settingsRequest ? (
          <SettingsDialog
            request={settingsRequest}
            onClose={closeSettings}
            onOpenModels={() => {
              closeSettings();
              setSection("models");
            }}
            slots={{
              account: <AccountTab />,
              improve: <ImprovementSection />,
              usage: <UsageView />,
              updateControl: <UpdateControl withDialog={false} />,
            }}
          />
        ) : null}
        {changelogOpen ? <ChangelogDialog open onClose={() => setChangelogOpen(false)} /> : null}
      </Suspense>
      {notices}
    </>
  );
}
