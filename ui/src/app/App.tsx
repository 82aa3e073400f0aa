// The main window's root view: decides where the user starts, lays out the
// main view (sidebar, content, footer pill, notices) and switches sections.
import { lazy, Suspense, useEffect, useRef, useState } from "react";

import { ErrorBoundary } from "../components/ErrorBoundary";
import { CustomWordsPage } from "../features/custom-words/CustomWordsPage";
import { DropOverlay } from "../features/history/DropOverlay";
import { HistoryPage } from "../features/history/HistoryPage";
import { HomePage } from "../features/home/HomePage";
import { ModelsPage } from "../features/models/ModelsPage";
import { MigrationPage } from "../features/migration/MigrationPage";
import { ReplaceModelView } from "../features/migration/ReplaceModelView";
import { ConsentPage, FirstRunFlow, PermissionsPage } from "../features/onboarding/OnboardingViews";
import { WhatsNewDialog } from "../features/settings/WhatsNewDialog";
import { currentLanguage } from "../lib/i18n";
import { isRtl } from "../locales";
import { useNavigation } from "../stores/navigation";
import { useSettings } from "../stores/settings";
import { Footer } from "./Footer";
import { NoticeList } from "./NoticeList";
import { decideRoute, initializeInput, type Route } from "./route";
import { SettingsMenu } from "./SettingsMenu";
import { Sidebar, type SectionId } from "./Sidebar";
import { UpdateControl } from "./UpdateControl";
import { useTranslation } from "react-i18next";

// The dialogs load with their first opening.
const SettingsDialog = lazy(() => import("../features/settings/SettingsDialog").then((m) => ({ default: m.SettingsDialog })));
const ChangelogDialog = lazy(() => import("../features/settings/ChangelogDialog").then((m) => ({ default: m.ChangelogDialog })));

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
    void decideRoute().then((d) => {
      setRetiredModel(d.retiredModel);
      setRoute(d.route);
    });

  useEffect(decide, []);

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
  if (route === "flow") view = <FirstRunFlow />;
  else if (route === "consent") view = <ConsentPage />;
  else if (route === "permissions") view = <PermissionsPage />;
  else if (route === "migration")
    view = retiredModel ? (
      <MigrationPage inUse={retiredModel} onComplete={toDone} onChooseOther={() => setRoute("replaceModel")} />
    ) : null;
  else if (route === "replaceModel") view = <ReplaceModelView onBack={() => setRoute("migration")} onDone={toDone} />;

  if (view !== undefined)
    return (
      <>
        <div className="route-view" data-route={route}>
          {view}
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
          foot={<SettingsMenu onOpenSettings={openSettings} onOpenChangelog={() => setChangelogOpen(true)} />}
        />
        <main ref={content} className={`content${section === "models" ? " full" : ""}`} data-section={section}>
          <div className="content-column">
            <ErrorBoundary name={section}>
              <Section id={section} />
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
            slots={{ updateControl: <UpdateControl withDialog={false} /> }}
          />
        ) : null}
        {changelogOpen ? <ChangelogDialog open onClose={() => setChangelogOpen(false)} /> : null}
      </Suspense>
      {notices}
    </>
  );
}
